begin;

create table if not exists settings (
    name        text primary key,
    int_value   bigint[],
    float_value float8[],
    str_value   text[],
    bool_value  boolean
);

commit;
