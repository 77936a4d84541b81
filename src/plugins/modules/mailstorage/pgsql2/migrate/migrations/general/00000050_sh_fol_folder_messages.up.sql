begin;

-- As the mailboxes' table sets: the number of the folder's messages on its
-- row, kept by statement triggers on the message rows.
alter table sh_fol_folder add column if not exists messages bigint not null default 0;

create or replace function sh_fol_folder_messages()
returns trigger language plpgsql as $$
begin
  if tg_op = 'INSERT' then
    update sh_fol_folder f set messages = f.messages + d.n
      from (select folder_id, count(*) as n from added group by folder_id) d where f.id = d.folder_id;
  else
    update sh_fol_folder f set messages = f.messages - d.n
      from (select folder_id, count(*) as n from removed group by folder_id) d where f.id = d.folder_id;
  end if;
  return null;
end;
$$;

-- The triggers first: they lock the message table against other writers
-- until the fill below commits.
drop trigger if exists sh_fol_msg_messages_ins on sh_fol_message;
create trigger sh_fol_msg_messages_ins after insert on sh_fol_message
  referencing new table as added for each statement execute function sh_fol_folder_messages();
drop trigger if exists sh_fol_msg_messages_del on sh_fol_message;
create trigger sh_fol_msg_messages_del after delete on sh_fol_message
  referencing old table as removed for each statement execute function sh_fol_folder_messages();

update sh_fol_folder f set messages = (select count(*) from sh_fol_message m where m.folder_id = f.id);

commit;
