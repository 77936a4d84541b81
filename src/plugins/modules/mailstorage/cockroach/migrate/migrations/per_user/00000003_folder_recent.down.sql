begin;
alter table "{{.prefix}}_folder" drop column if exists recent_uid;
commit;
