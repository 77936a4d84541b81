create table if not exists system
(
    vacuum_time integer default (strftime('%s', 'now'))
);

create table if not exists names
(
    id   integer primary key,
    name text not null
);

create unique index if not exists idx_names_name on names (name);

create table if not exists param_values
(
    id          integer primary key,
    name_id     integer,
    seq         integer not null,
    int_value   integer,
    float_value real,
    str_value   text,
    bool_value  integer,
    constraint fk_names foreign key (name_id) references names (id) on delete cascade
);
