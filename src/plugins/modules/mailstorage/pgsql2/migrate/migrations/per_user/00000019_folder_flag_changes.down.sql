begin;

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

drop table if exists "{{.prefix}}_folder_flag_change";

commit;
