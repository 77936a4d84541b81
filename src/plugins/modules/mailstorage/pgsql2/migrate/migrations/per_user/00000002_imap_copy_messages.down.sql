-- Copies one message into dst_folder unless the quota (or the Trash
-- allowance) would be exceeded: 0 when copied, 1 when refused.
create or replace function "{{.prefix}}_imap_copy_messages"(src_uid bigint, dst_folder text, usage_size integer, quota integer, trash_quota integer, trash_name text)
returns integer language plpgsql as $$
declare
  msg_size integer;
  dst_id bigint;
  new_id bigint;
begin
  select size into msg_size from "{{.prefix}}_message" where id = src_uid;
  if quota > 0 and usage_size + msg_size > quota then
    return 1;
  end if;
  if dst_folder = trash_name and usage_size + msg_size > trash_quota then
    return 1;
  end if;
  select id into dst_id from "{{.prefix}}_folder" where name = dst_folder;
  insert into "{{.prefix}}_message" (folder_id, date, size)
    select dst_id, date, size from "{{.prefix}}_message" where id = src_uid
    returning id into new_id;
  insert into "{{.prefix}}_message_payload" (message_id, data)
    select new_id, data from "{{.prefix}}_message_payload" where message_id = src_uid;
  insert into "{{.prefix}}_message_flag" (message_id, flags)
    select new_id, flags from "{{.prefix}}_message_flag" where message_id = src_uid;
  insert into "{{.prefix}}_message_header" (message_id, section, name, raw_value, ts_field)
    select new_id, section, name, raw_value, ts_field from "{{.prefix}}_message_header"
     where message_id = src_uid order by id;
  insert into "{{.prefix}}_message_part_tsvector" (message_id, ts_field)
    select new_id, ts_field from "{{.prefix}}_message_part_tsvector" where message_id = src_uid order by id;
  insert into "{{.prefix}}_bodysrtucture" (message_id, struct, struct_ext)
    select new_id, struct, struct_ext from "{{.prefix}}_bodysrtucture" where message_id = src_uid;
  insert into "{{.prefix}}_envelope" (message_id, data)
    select new_id, data from "{{.prefix}}_envelope" where message_id = src_uid;
  return 0;
end;
$$;

