begin;
alter table "{{.prefix}}_folder" drop column if exists hide;
commit;
