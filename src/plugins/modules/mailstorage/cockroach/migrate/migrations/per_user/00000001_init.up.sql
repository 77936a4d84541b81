begin;

-- The table set of one mailbox, every name beginning with its prefix.
-- Folder, message and flag ids come from sequences: UIDs and flag ids are
-- IMAP's 32-bit numbers, and the UID sequence is found by
-- pg_get_serial_sequence(<message table>, 'id').
create sequence "{{.prefix}}_folder_id_seq";
create table "{{.prefix}}_folder" (
  id bigint primary key default nextval('"{{.prefix}}_folder_id_seq"'),
  uidvalidity bigint default floor(random() * 4294967296)::bigint,
  name text not null unique,
  hide boolean not null default false
);
alter sequence "{{.prefix}}_folder_id_seq" owned by "{{.prefix}}_folder".id;

create table "{{.prefix}}_subscription" (
  id bigserial primary key,
  folder_id bigint unique references "{{.prefix}}_folder" (id) on delete cascade
);

create sequence "{{.prefix}}_message_id_seq";
create table "{{.prefix}}_message" (
  id bigint primary key default nextval('"{{.prefix}}_message_id_seq"'),
  folder_id bigint references "{{.prefix}}_folder" (id) on delete cascade,
  date integer not null,
  size integer not null
);
alter sequence "{{.prefix}}_message_id_seq" owned by "{{.prefix}}_message".id;
create index "idx_{{.prefix}}_message__folder_id" on "{{.prefix}}_message" (folder_id);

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

create sequence "{{.prefix}}_flag_id_seq" as integer;
create table "{{.prefix}}_flag" (
  id integer primary key default nextval('"{{.prefix}}_flag_id_seq"'),
  name text not null
);
alter sequence "{{.prefix}}_flag_id_seq" owned by "{{.prefix}}_flag".id;
create unique index "idx_{{.prefix}}_flag__lower__name" on "{{.prefix}}_flag" (lower(name));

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
create index "idx_{{.prefix}}_message_header__message_id__lower__name" on "{{.prefix}}_message_header" (message_id, lower(name));

create table "{{.prefix}}_message_part_tsvector" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message" (id) on delete cascade,
  ts_field tsvector
);

create table "{{.prefix}}_message_rules" (
  id bigserial primary key,
  rule text not null
);

-- The two sent-message counters of the current day, one row.
create table "{{.prefix}}_daily_sent_msg_count" (
  internal_count integer not null,
  external_count integer not null
);
insert into "{{.prefix}}_daily_sent_msg_count" (internal_count, external_count) values (0, 0);

-- The names of the message's flags in the order of their stored ids, after
-- adding the seen flag (looked up ignoring case) when asked; NULL when the
-- flags were neither asked for nor changed, or when there are none.
create function "{{.prefix}}_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] language plpgsql as $$
declare
  seen_id integer;
  cur integer[];
  add_seen boolean;
begin
  select id into seen_id from "{{.prefix}}_flag" where lower(name) = lower(seen_flag);
  select flags into cur from "{{.prefix}}_message_flag" where message_id = m_id;
  cur := coalesce(cur, '{}');
  add_seen := set_seen and seen_id is not null and not (seen_id = any(cur));
  if not (flags_requested or add_seen) then
    return null;
  end if;
  if add_seen then
    update "{{.prefix}}_message_flag" set flags = sort_asc(array_append(cur, seen_id)) where message_id = m_id;
    select flags into cur from "{{.prefix}}_message_flag" where message_id = m_id;
    cur := coalesce(cur, '{}');
  end if;
  return (select array_agg(f.name order by t.ord)
            from unnest(cur) with ordinality as t(fid, ord)
            join "{{.prefix}}_flag" f on f.id = t.fid);
end;
$$;

-- The header rows of one part in insertion order, flat: name, raw value,
-- name, raw value, ...; NULL when there are none.
create function "{{.prefix}}_imap_fetch_headers"(m_id bigint, sec smallint[])
returns text[] language plpgsql as $$
begin
  return (select array_agg(p.v order by h.id, p.k)
            from "{{.prefix}}_message_header" h, unnest(array[h.name, h.raw_value]) with ordinality as p(v, k)
           where h.message_id = m_id and h.section = sec);
end;
$$;

-- As _imap_fetch_headers, keeping the rows whose lower-cased name is
-- in h_names, or (inverse_res) is not.
create function "{{.prefix}}_imap_fetch_header_fields"(m_id bigint, sec smallint[], h_names text[], inverse_res boolean)
returns text[] language plpgsql as $$
begin
  return (select array_agg(p.v order by h.id, p.k)
            from "{{.prefix}}_message_header" h, unnest(array[h.name, h.raw_value]) with ordinality as p(v, k)
           where h.message_id = m_id and h.section = sec
             and coalesce(lower(h.name) = any(h_names), false) <> inverse_res);
end;
$$;

-- Replaces (op ''), adds (op '+') or removes (op '-') flag ids. Answers
-- {''} when nothing changed, else '*' followed by the names of the flags
-- now set, sorted by name.
create function "{{.prefix}}_imap_change_flags"(m_id bigint, op text, flag_ids integer[])
returns text[] language plpgsql as $$
declare
  old_ids integer[];
  new_ids integer[];
begin
  select flags into old_ids from "{{.prefix}}_message_flag" where message_id = m_id;
  old_ids := coalesce(old_ids, '{}');
  if op = '' then
    new_ids := sort_asc(flag_ids);
  elsif op = '+' then
    new_ids := sort_asc(union_array(old_ids, flag_ids));
  elsif op = '-' then
    new_ids := sort_asc(exclude_from_array(old_ids, flag_ids));
  else
    raise exception 'unknown flag operation "%"', op;
  end if;
  new_ids := coalesce(new_ids, '{}');
  if new_ids = old_ids then
    return array[''];
  end if;
  update "{{.prefix}}_message_flag" set flags = new_ids where message_id = m_id;
  return array['*'] || array(select name from "{{.prefix}}_flag" where id = any(new_ids) order by name);
end;
$$;

-- One header row with the text vector of its decoded value, or the vector of
-- a blank when the value cannot be made one.
create procedure "{{.prefix}}_imap_add_headers"(m_id bigint, sec smallint[], h_name text, h_raw text, h_dec_val text)
language plpgsql as $$
begin
  insert into "{{.prefix}}_message_header" (message_id, section, name, raw_value, ts_field)
    values (m_id, sec, h_name, h_raw, to_tsvector('russian', h_dec_val));
exception when others then
  insert into "{{.prefix}}_message_header" (message_id, section, name, raw_value, ts_field)
    values (m_id, sec, h_name, h_raw, to_tsvector('russian', ' '));
end;
$$;

create procedure "{{.prefix}}_imap_add_message_ts_part"(m_id bigint, part_text text)
language plpgsql as $$
begin
  insert into "{{.prefix}}_message_part_tsvector" (message_id, ts_field)
    values (m_id, to_tsvector('russian', part_text));
end;
$$;

commit;
