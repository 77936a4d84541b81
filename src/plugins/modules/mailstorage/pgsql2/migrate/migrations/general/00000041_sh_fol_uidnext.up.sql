begin;

-- One above every UID the folder has held: raised by every insert into the
-- folder, never lowered by an expunge.
alter table sh_fol_folder add column uidnext bigint not null default 1;
update sh_fol_folder f
   set uidnext = coalesce((select max(m.id) + 1 from sh_fol_message m where m.folder_id = f.id), 1);

-- Keys of delivered messages, kept alike with the mailboxes' table sets.
create table sh_fol_delivery_key (
  key text primary key,
  uid bigint not null,
  time bigint not null
);
create index sh_fol_delivery_key_time_idx on sh_fol_delivery_key (time);

commit;
