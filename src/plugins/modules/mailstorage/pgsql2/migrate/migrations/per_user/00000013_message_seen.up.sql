begin;

-- Whether the message's flag row holds \Seen (the flag named so in any
-- case), beside the folder in an index: the seen and the unseen messages of
-- a folder are each one range of it, in UID order, and SEARCH UNSEEN reads
-- that range alone. The triggers keep it in the transaction of every change
-- of a flag row; a message without one is unseen.
alter table "{{.prefix}}_message" add column if not exists seen boolean not null default false;

create or replace function "{{.prefix}}_message_flag_seen"()
returns trigger language plpgsql as $$
declare
  seen_id integer;
  now_seen boolean;
begin
  select id into seen_id from "{{.prefix}}_flag" where lower(name) = '\seen';
  now_seen := coalesce(seen_id = any(new.flags), false);
  -- A change that leaves \Seen as it was writes no message row.
  if tg_op = 'UPDATE' and now_seen = coalesce(seen_id = any(old.flags), false) then
    return null;
  end if;
  update "{{.prefix}}_message" set seen = now_seen where id = new.message_id and seen <> now_seen;
  return null;
end;
$$;

drop trigger if exists "{{.prefix}}_mf_seen_ins" on "{{.prefix}}_message_flag";
create trigger "{{.prefix}}_mf_seen_ins" after insert on "{{.prefix}}_message_flag"
  for each row execute function "{{.prefix}}_message_flag_seen"();
drop trigger if exists "{{.prefix}}_mf_seen_upd" on "{{.prefix}}_message_flag";
create trigger "{{.prefix}}_mf_seen_upd" after update of flags on "{{.prefix}}_message_flag"
  for each row when (old.flags is distinct from new.flags) execute function "{{.prefix}}_message_flag_seen"();

update "{{.prefix}}_message" m set seen = true
  from "{{.prefix}}_message_flag" mf
 where mf.message_id = m.id
   and (select id from "{{.prefix}}_flag" where lower(name) = '\seen') = any(mf.flags);

create index if not exists "{{.prefix}}_msg_fid_seen_id_idx" on "{{.prefix}}_message" (folder_id, seen, id);

commit;
