begin;

-- Dates and sizes beyond 32 bits.
alter table "{{.prefix}}_message" alter column date type bigint;
alter table "{{.prefix}}_message" alter column size type bigint;

-- One above every UID the folder has held: raised by every insert into the
-- folder, never lowered by an expunge.
alter table "{{.prefix}}_folder" add column uidnext bigint not null default 1;
update "{{.prefix}}_folder" f
   set uidnext = coalesce((select max(m.id) + 1 from "{{.prefix}}_message" m where m.folder_id = f.id), 1);

-- Keys of delivered messages, so that a repeated delivery stores nothing.
create table "{{.prefix}}_delivery_key" (
  key text primary key,
  uid bigint not null,
  "time" bigint not null
);
create index "idx_{{.prefix}}_delivery_key__time" on "{{.prefix}}_delivery_key" ("time");

-- A folder's messages in UID order (numbering, the largest UID, UID
-- ranges): it serves the lookups by folder too, and takes the place of the
-- folder index. The text vectors of a message (found by the cascade of
-- every delete).
drop index "idx_{{.prefix}}_message__folder_id";
create index "idx_{{.prefix}}_message__folder_id__id" on "{{.prefix}}_message" (folder_id, id);
create index "idx_{{.prefix}}_message_part_tsvector__message_id" on "{{.prefix}}_message_part_tsvector" (message_id);

-- The header section of each message, read by FETCH of the message's own
-- header without the message. Readers cut the stored bytes at the first
-- empty line, so messages stored before get their whole bytes.
create table "{{.prefix}}_message_head" (
  message_id bigint primary key references "{{.prefix}}_message" (id) on delete cascade,
  data bytea not null
);
insert into "{{.prefix}}_message_head" (message_id, data)
select message_id, data from "{{.prefix}}_message_payload" where message_id is not null;

commit;
