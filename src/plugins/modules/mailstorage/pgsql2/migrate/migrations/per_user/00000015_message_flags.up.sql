begin;

-- The message row carries a copy of its flag row's ids (none without one),
-- beside the folder and the UID in an index: the flags of a folder's
-- messages are one range of that index, read without the flag rows. The
-- triggers of the flag rows keep the copy and the seen column in the
-- transaction of every change.
alter table "{{.prefix}}_message" add column if not exists flags integer[] not null default '{}';

create or replace function "{{.prefix}}_message_flag_copy"()
returns trigger language plpgsql as $$
declare
  seen_id integer;
  now_seen boolean;
begin
  select id into seen_id from "{{.prefix}}_flag" where lower(name) = '\seen';
  now_seen := coalesce(seen_id = any(new.flags), false);
  update "{{.prefix}}_message" set seen = now_seen, flags = coalesce(new.flags, '{}')
   where id = new.message_id and (seen <> now_seen or flags <> coalesce(new.flags, '{}'));
  return null;
end;
$$;

drop trigger if exists "{{.prefix}}_mf_seen_ins" on "{{.prefix}}_message_flag";
drop trigger if exists "{{.prefix}}_mf_seen_upd" on "{{.prefix}}_message_flag";
drop function if exists "{{.prefix}}_message_flag_seen"();
drop trigger if exists "{{.prefix}}_mf_copy_ins" on "{{.prefix}}_message_flag";
create trigger "{{.prefix}}_mf_copy_ins" after insert on "{{.prefix}}_message_flag"
  for each row execute function "{{.prefix}}_message_flag_copy"();
drop trigger if exists "{{.prefix}}_mf_copy_upd" on "{{.prefix}}_message_flag";
create trigger "{{.prefix}}_mf_copy_upd" after update of flags on "{{.prefix}}_message_flag"
  for each row when (old.flags is distinct from new.flags) execute function "{{.prefix}}_message_flag_copy"();

update "{{.prefix}}_message" m set flags = mf.flags
  from "{{.prefix}}_message_flag" mf
 where mf.message_id = m.id and mf.flags is not null and mf.flags <> '{}';

-- In place of the indexes of (folder_id, id) and of (folder_id): the same
-- order, with the flags. A change of the flags now writes a new message row
-- with an entry in each of its indexes: one index fewer to write.
create index if not exists "{{.prefix}}_msg_fid_id_flags_idx" on "{{.prefix}}_message" (folder_id, id) include (flags);
drop index if exists "{{.prefix}}_msg_fid_id_idx";
drop index if exists "{{.prefix}}_msg_fid_idx";

commit;
