begin;
alter table "{{.prefix}}_message" alter column date type integer, alter column size type integer;
commit;
