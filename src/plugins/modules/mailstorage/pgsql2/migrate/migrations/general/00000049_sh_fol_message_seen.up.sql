begin;

-- As the mailboxes' table sets: whether the message holds \Seen, kept by
-- triggers on the flag rows, beside the folder in an index.
alter table sh_fol_message add column if not exists seen boolean not null default false;

create or replace function sh_fol_message_flag_seen()
returns trigger language plpgsql as $$
declare
  seen_id integer;
  now_seen boolean;
begin
  select id into seen_id from sh_fol_flag where lower(name) = '\seen';
  now_seen := coalesce(seen_id = any(new.flags), false);
  -- A change that leaves \Seen as it was writes no message row.
  if tg_op = 'UPDATE' and now_seen = coalesce(seen_id = any(old.flags), false) then
    return null;
  end if;
  update sh_fol_message set seen = now_seen where id = new.message_id and seen <> now_seen;
  return null;
end;
$$;

drop trigger if exists sh_fol_mf_seen_ins on sh_fol_message_flag;
create trigger sh_fol_mf_seen_ins after insert on sh_fol_message_flag
  for each row execute function sh_fol_message_flag_seen();
drop trigger if exists sh_fol_mf_seen_upd on sh_fol_message_flag;
create trigger sh_fol_mf_seen_upd after update of flags on sh_fol_message_flag
  for each row when (old.flags is distinct from new.flags) execute function sh_fol_message_flag_seen();

update sh_fol_message m set seen = true
  from sh_fol_message_flag mf
 where mf.message_id = m.id
   and (select id from sh_fol_flag where lower(name) = '\seen') = any(mf.flags);

create index if not exists sh_fol_msg_fid_seen_id_idx on sh_fol_message (folder_id, seen, id);

commit;
