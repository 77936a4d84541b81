begin;

-- One above every UID the folder has held: raised by every insert into the
-- folder, never lowered by an expunge.
alter table "{{.prefix}}_folder" add column uidnext bigint not null default 1;
update "{{.prefix}}_folder" f
   set uidnext = coalesce((select max(m.id) + 1 from "{{.prefix}}_message" m where m.folder_id = f.id), 1);

-- Keys of delivered messages, so that a repeated delivery stores nothing.
create table "{{.prefix}}_delivery_key" (
  key text primary key,
  uid bigint not null,
  time bigint not null
);
create index "{{.prefix}}_delivery_key_time_idx" on "{{.prefix}}_delivery_key" (time);

commit;
