begin;

-- The number of the folder's messages, on its row: a SELECT reads it where
-- it counted the rows. Statement triggers on the message rows keep it in the
-- transaction of every insert and delete: a delete takes the folder row after
-- the message rows it removed (an append before its new rows), and so the
-- removal of a folder deletes its messages before the folder row.
alter table "{{.prefix}}_folder" add column if not exists messages bigint not null default 0;

create or replace function "{{.prefix}}_folder_messages"()
returns trigger language plpgsql as $$
begin
  if tg_op = 'INSERT' then
    update "{{.prefix}}_folder" f set messages = f.messages + d.n
      from (select folder_id, count(*) as n from added group by folder_id) d where f.id = d.folder_id;
  else
    update "{{.prefix}}_folder" f set messages = f.messages - d.n
      from (select folder_id, count(*) as n from removed group by folder_id) d where f.id = d.folder_id;
  end if;
  return null;
end;
$$;

-- The triggers first: they lock the message table against other writers
-- until the fill below commits.
drop trigger if exists "{{.prefix}}_msg_messages_ins" on "{{.prefix}}_message";
create trigger "{{.prefix}}_msg_messages_ins" after insert on "{{.prefix}}_message"
  referencing new table as added for each statement execute function "{{.prefix}}_folder_messages"();
drop trigger if exists "{{.prefix}}_msg_messages_del" on "{{.prefix}}_message";
create trigger "{{.prefix}}_msg_messages_del" after delete on "{{.prefix}}_message"
  referencing old table as removed for each statement execute function "{{.prefix}}_folder_messages"();

update "{{.prefix}}_folder" f set messages = (select count(*) from "{{.prefix}}_message" m where m.folder_id = f.id);

commit;
