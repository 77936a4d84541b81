begin;
drop table if exists "{{.prefix}}_delivery_key";
alter table "{{.prefix}}_folder" drop column if exists uidnext;
commit;
