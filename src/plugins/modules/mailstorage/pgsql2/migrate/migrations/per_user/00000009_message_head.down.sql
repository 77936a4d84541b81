begin;

drop table if exists "{{.prefix}}_message_head";

commit;
