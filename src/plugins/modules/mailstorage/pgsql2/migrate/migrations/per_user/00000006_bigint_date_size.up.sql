begin;
alter table "{{.prefix}}_message" alter column date type bigint, alter column size type bigint;
commit;
