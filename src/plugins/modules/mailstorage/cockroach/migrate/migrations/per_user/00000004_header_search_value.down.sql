begin;

alter table "{{.prefix}}_message_header" drop column if exists search_value;

commit;
