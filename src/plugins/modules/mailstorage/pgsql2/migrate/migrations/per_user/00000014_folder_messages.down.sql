begin;

drop trigger if exists "{{.prefix}}_msg_messages_ins" on "{{.prefix}}_message";
drop trigger if exists "{{.prefix}}_msg_messages_del" on "{{.prefix}}_message";
drop function if exists "{{.prefix}}_folder_messages"();
alter table "{{.prefix}}_folder" drop column if exists messages;

commit;
