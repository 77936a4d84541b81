begin;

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

drop trigger if exists "{{.prefix}}_mf_copy_ins" on "{{.prefix}}_message_flag";
drop trigger if exists "{{.prefix}}_mf_copy_upd" on "{{.prefix}}_message_flag";
drop function if exists "{{.prefix}}_message_flag_copy"();
drop trigger if exists "{{.prefix}}_mf_seen_ins" on "{{.prefix}}_message_flag";
create trigger "{{.prefix}}_mf_seen_ins" after insert on "{{.prefix}}_message_flag"
  for each row execute function "{{.prefix}}_message_flag_seen"();
drop trigger if exists "{{.prefix}}_mf_seen_upd" on "{{.prefix}}_message_flag";
create trigger "{{.prefix}}_mf_seen_upd" after update of flags on "{{.prefix}}_message_flag"
  for each row when (old.flags is distinct from new.flags) execute function "{{.prefix}}_message_flag_seen"();

create index if not exists "{{.prefix}}_msg_fid_id_idx" on "{{.prefix}}_message" (folder_id, id);
create index if not exists "{{.prefix}}_msg_fid_idx" on "{{.prefix}}_message" (folder_id);
drop index if exists "{{.prefix}}_msg_fid_id_flags_idx";
alter table "{{.prefix}}_message" drop column if exists flags;

commit;
