create table if not exists global_rules (id bigserial primary key, rule text not null);
