begin;

-- The changes of the flags of a folder's stored messages are counted, so
-- that a session that keeps what it read of the folder can tell with one
-- small read whether any change committed since (with the folder row's
-- version, which every insert and delete of messages writes). The counts
-- are kept in rows of their own per server process (its pid modulo 64):
-- sessions that change flags at once do not wait for one row. A
-- transaction counts once per folder it changes, in the trigger that
-- copies the flags to the message row.
create table if not exists "{{.prefix}}_folder_flag_change" (
  folder_id bigint not null references "{{.prefix}}_folder" (id) on delete cascade,
  slot integer not null,
  n bigint not null default 0,
  primary key (folder_id, slot)
);

create or replace function "{{.prefix}}_message_flag_copy"()
returns trigger language plpgsql as $$
declare
  seen_id integer;
  now_seen boolean;
  fid bigint;
  counted text;
begin
  select id into seen_id from "{{.prefix}}_flag" where lower(name) = '\seen';
  now_seen := coalesce(seen_id = any(new.flags), false);
  update "{{.prefix}}_message" set seen = now_seen, flags = coalesce(new.flags, '{}')
   where id = new.message_id and (seen <> now_seen or flags <> coalesce(new.flags, '{}'))
   returning folder_id into fid;
  -- A new message changes the folder row already.
  if tg_op = 'UPDATE' and fid is not null then
    counted := txid_current() || '/' || fid;
    if current_setting('orvo.flag_change_counted', true) is distinct from counted then
      insert into "{{.prefix}}_folder_flag_change" as c (folder_id, slot, n) values (fid, pg_backend_pid() % 64, 1)
        on conflict (folder_id, slot) do update set n = c.n + 1;
      perform set_config('orvo.flag_change_counted', counted, true);
    end if;
  end if;
  return null;
end;
$$;

commit;
