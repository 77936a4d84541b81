begin;

drop table if exists "{{.prefix}}_message_head";
drop index if exists "idx_{{.prefix}}_message_part_tsvector__message_id";
drop index if exists "idx_{{.prefix}}_message__folder_id__id";
create index if not exists "idx_{{.prefix}}_message__folder_id" on "{{.prefix}}_message" (folder_id);
drop table if exists "{{.prefix}}_delivery_key";
alter table "{{.prefix}}_folder" drop column if exists uidnext;
-- Dates and sizes stay 64-bit: narrowing them would rewrite the table and
-- could fail on stored values; version 1 reads them alike.

commit;
