begin;

create table "{{.prefix}}_folder" (
  id bigserial primary key,
  uidvalidity bigint default floor(random() * 4294967296),
  name text not null unique
);

create table "{{.prefix}}_subscription" (
  id bigserial primary key,
  folder_id bigint unique references "{{.prefix}}_folder" (id) on delete cascade
);

create table "{{.prefix}}_message" (
  id bigserial primary key,
  folder_id bigint references "{{.prefix}}_folder" (id) on delete cascade,
  date integer not null,
  size integer not null
);
create index "{{.prefix}}_msg_fid_idx" on "{{.prefix}}_message" (folder_id);

create table "{{.prefix}}_message_payload" (
  message_id bigint unique references "{{.prefix}}_message" (id) on delete cascade,
  data bytea not null
);

create table "{{.prefix}}_bodysrtucture" (
  id bigserial primary key,
  message_id bigint unique references "{{.prefix}}_message" (id) on delete cascade,
  struct text,
  struct_ext text
);

create table "{{.prefix}}_envelope" (
  id bigserial primary key,
  message_id bigint unique references "{{.prefix}}_message" (id) on delete cascade,
  data text not null
);

create table "{{.prefix}}_flag" (
  id serial primary key,
  name text not null
);
create unique index "{{.prefix}}_flag_lower_name_uniq_idx" on "{{.prefix}}_flag" (lower(name));

create table "{{.prefix}}_message_flag" (
  id bigserial primary key,
  message_id bigint unique references "{{.prefix}}_message" (id) on delete cascade,
  flags integer[] default '{}'
);

create table "{{.prefix}}_message_header" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message" (id) on delete cascade,
  section smallint[] default '{}',
  name text not null,
  raw_value text not null,
  ts_field tsvector
);
create index "{{.prefix}}_msg_hdr_msg_lwr_name_idx" on "{{.prefix}}_message_header" (message_id, lower(name));

create table "{{.prefix}}_message_part_tsvector" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message" (id) on delete cascade,
  ts_field tsvector
);

create table "{{.prefix}}_message_rules" (
  id bigserial primary key,
  rule text not null
);

-- The names of the message's flags in the order of their stored ids, after
-- adding the seen flag when asked; NULL when the flags were neither asked
-- for nor changed, or when there are none.
create or replace function "{{.prefix}}_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] language plpgsql as $$
declare
  seen_id integer;
  cur integer[];
begin
  select id into seen_id from "{{.prefix}}_flag" where name = seen_flag;
  select flags into cur from "{{.prefix}}_message_flag" where message_id = m_id;
  cur := coalesce(cur, '{}');
  if not (flags_requested or (set_seen and seen_id is not null and not (seen_id = any(cur)))) then
    return null;
  end if;
  if set_seen and seen_id is not null and not (seen_id = any(cur)) then
    update "{{.prefix}}_message_flag" set flags = sort_asc(array_append(cur, seen_id))
      where message_id = m_id returning flags into cur;
    cur := coalesce(cur, '{}');
  end if;
  return (select array_agg(f.name order by t.ord)
            from unnest(cur) with ordinality as t(fid, ord)
            join "{{.prefix}}_flag" f on f.id = t.fid);
end;
$$;

-- [name, raw_value] of the header rows of one part, in insertion order.
create or replace function "{{.prefix}}_imap_fetch_headers"(m_id bigint, sec smallint[])
returns text[][] language plpgsql as $$
begin
  return (select array_agg(array[name, raw_value] order by id)
            from "{{.prefix}}_message_header"
           where message_id = m_id and section = sec);
end;
$$;

-- As _imap_fetch_headers, keeping the rows whose lower-cased name is in
-- h_names, or (inverse_res) is not.
create or replace function "{{.prefix}}_imap_fetch_header_fields"(m_id bigint, sec smallint[], h_names text[], inverse_res boolean)
returns text[][] language plpgsql as $$
begin
  return (select array_agg(array[name, raw_value] order by id)
            from "{{.prefix}}_message_header"
           where message_id = m_id and section = sec
             and coalesce(lower(name) = any(h_names), false) <> inverse_res);
end;
$$;

-- Replaces (op ''), adds (op '+') or removes (op '-') flag ids. Answers
-- {''} when nothing changed, else '*' followed by the names of the flags
-- now set, sorted by name.
create or replace function "{{.prefix}}_imap_change_flags"(m_id bigint, op text, flag_ids integer[])
returns text[][] language plpgsql as $$
declare
  old integer[];
  new integer[];
begin
  select flags into old from "{{.prefix}}_message_flag" where message_id = m_id;
  old := coalesce(old, '{}');
  if op = '' then
    new := sort_asc(flag_ids);
  elsif op = '+' then
    new := sort_asc(union_array(old, flag_ids));
  elsif op = '-' then
    new := sort_asc(exclude_from_array(old, flag_ids));
  else
    raise exception 'unknown flag operation "%"', op;
  end if;
  new := coalesce(new, '{}');
  if new = old then
    return array[''];
  end if;
  update "{{.prefix}}_message_flag" set flags = new where message_id = m_id;
  return array['*'] || array(select name from "{{.prefix}}_flag" where id = any(new) order by name);
end;
$$;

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

-- One header row with the text vector of its decoded value, or an empty
-- vector when the value cannot be made one.
create or replace procedure "{{.prefix}}_imap_add_headers"(m_id bigint, sec smallint[], h_name text, h_raw text, h_dec_val text)
language plpgsql as $$
begin
  begin
    insert into "{{.prefix}}_message_header" (message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', h_dec_val));
  exception when others then
    insert into "{{.prefix}}_message_header" (message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', ' '));
  end;
end;
$$;

create or replace procedure "{{.prefix}}_imap_add_message_ts_part"(m_id bigint, part_text text)
language plpgsql as $$
begin
  insert into "{{.prefix}}_message_part_tsvector" (message_id, ts_field)
    values (m_id, to_tsvector('russian', part_text));
end;
$$;

commit;
