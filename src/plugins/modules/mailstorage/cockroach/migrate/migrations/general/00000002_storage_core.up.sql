begin;

-- The shared folders' table set as the mailboxes' at their version 2.
alter table sh_fol_message alter column date type bigint;
alter table sh_fol_message alter column size type bigint;

-- One above every UID the folder has held: raised by every insert into the
-- folder, never lowered by an expunge.
alter table sh_fol_folder add column uidnext bigint not null default 1;
update sh_fol_folder f
   set uidnext = coalesce((select max(m.id) + 1 from sh_fol_message m where m.folder_id = f.id), 1);

-- Keys of delivered messages, kept alike with the mailboxes' table sets.
create table sh_fol_delivery_key (
  key text primary key,
  uid bigint not null,
  "time" bigint not null
);
create index idx_sh_fol_delivery_key__time on sh_fol_delivery_key ("time");

-- A folder's messages in UID order, in place of the folder index; the text
-- vectors of a message.
drop index idx_sh_fol_message__folder_id;
create index idx_sh_fol_message__folder_id__id on sh_fol_message (folder_id, id);
create index idx_sh_fol_message_part_tsvector__message_id on sh_fol_message_part_tsvector (message_id);

-- The header section of each message; readers cut the stored bytes at the
-- first empty line, so messages stored before get their whole bytes.
create table sh_fol_message_head (
  message_id bigint primary key references sh_fol_message (id) on delete cascade,
  data bytea not null
);
insert into sh_fol_message_head (message_id, data)
select message_id, data from sh_fol_message_payload where message_id is not null;

commit;
