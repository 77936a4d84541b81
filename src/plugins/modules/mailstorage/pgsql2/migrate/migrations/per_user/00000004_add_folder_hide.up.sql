begin;
alter table "{{.prefix}}_folder" add column hide boolean not null default false;
commit;
