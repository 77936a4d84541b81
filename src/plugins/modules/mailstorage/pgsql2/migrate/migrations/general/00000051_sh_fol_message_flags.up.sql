begin;

-- As the mailboxes' table sets: the message row carries a copy of its flag
-- row's ids, kept by triggers on the flag rows, beside the folder and the
-- UID in an index.
alter table sh_fol_message add column if not exists flags integer[] not null default '{}';

create or replace function sh_fol_message_flag_copy()
returns trigger language plpgsql as $$
declare
  seen_id integer;
  now_seen boolean;
begin
  select id into seen_id from sh_fol_flag where lower(name) = '\seen';
  now_seen := coalesce(seen_id = any(new.flags), false);
  update sh_fol_message set seen = now_seen, flags = coalesce(new.flags, '{}')
   where id = new.message_id and (seen <> now_seen or flags <> coalesce(new.flags, '{}'));
  return null;
end;
$$;

drop trigger if exists sh_fol_mf_seen_ins on sh_fol_message_flag;
drop trigger if exists sh_fol_mf_seen_upd on sh_fol_message_flag;
drop function if exists sh_fol_message_flag_seen();
drop trigger if exists sh_fol_mf_copy_ins on sh_fol_message_flag;
create trigger sh_fol_mf_copy_ins after insert on sh_fol_message_flag
  for each row execute function sh_fol_message_flag_copy();
drop trigger if exists sh_fol_mf_copy_upd on sh_fol_message_flag;
create trigger sh_fol_mf_copy_upd after update of flags on sh_fol_message_flag
  for each row when (old.flags is distinct from new.flags) execute function sh_fol_message_flag_copy();

update sh_fol_message m set flags = mf.flags
  from sh_fol_message_flag mf
 where mf.message_id = m.id and mf.flags is not null and mf.flags <> '{}';

create index if not exists sh_fol_msg_fid_id_flags_idx on sh_fol_message (folder_id, id) include (flags);
drop index if exists sh_fol_msg_fid_id_idx;
drop index if exists sh_fol_msg_fid_idx;

commit;
