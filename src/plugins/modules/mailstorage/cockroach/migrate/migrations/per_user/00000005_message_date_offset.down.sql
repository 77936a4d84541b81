begin;

alter table "{{.prefix}}_message" drop column if exists date_offset;

commit;
