begin;

-- The distinct elements in ascending order; NULL when there are none.
create or replace function sort_asc(arr integer[]) returns integer[] language sql immutable as $$
  select array_agg(distinct e order by e) from unnest(arr) as e
$$;

-- The distinct elements of either array, in no fixed order; NULL when there are none.
create or replace function union_array(arr1 integer[], arr2 integer[]) returns integer[] language sql immutable as $$
  select array_agg(distinct e) from unnest(arr1 || arr2) as e
$$;

-- The elements of arr that are not in exclude, repeats and order kept; NULL when none remain.
create or replace function exclude_from_array(arr integer[], exclude integer[]) returns integer[] language sql immutable as $$
  select array_agg(t.e order by t.ord) from unnest(arr) with ordinality as t(e, ord)
   where not (array[t.e] <@ coalesce(exclude, '{}'))
$$;

create table sh_fol_folder (
  id bigserial primary key,
  uidvalidity bigint default floor(random() * 4294967296),
  name text not null unique,
  creator varchar(255) not null
);
create index sh_fol_folder_creator_id on sh_fol_folder (creator);

create table sh_fol_subscription (
  id bigserial primary key,
  folder_id bigint unique references sh_fol_folder (id) on delete cascade
);

create table sh_fol_message (
  id bigserial primary key,
  folder_id bigint references sh_fol_folder (id) on delete cascade,
  date integer not null,
  size integer not null
);
create index sh_fol_msg_fid_idx on sh_fol_message (folder_id);

create table sh_fol_message_payload (
  message_id bigint unique references sh_fol_message (id) on delete cascade,
  data bytea not null
);

create table sh_fol_bodysrtucture (
  id bigserial primary key,
  message_id bigint unique references sh_fol_message (id) on delete cascade,
  struct text,
  struct_ext text
);

create table sh_fol_envelope (
  id bigserial primary key,
  message_id bigint unique references sh_fol_message (id) on delete cascade,
  data text not null
);

create table sh_fol_flag (
  id serial primary key,
  name text not null
);
create unique index sh_fol_flag_lower_name_uniq_idx on sh_fol_flag (lower(name));

create table sh_fol_message_flag (
  id bigserial primary key,
  message_id bigint unique references sh_fol_message (id) on delete cascade,
  flags integer[] default '{}'
);

create table sh_fol_message_header (
  id bigserial primary key,
  message_id bigint references sh_fol_message (id) on delete cascade,
  section smallint[] default '{}',
  name text not null,
  raw_value text not null,
  ts_field tsvector
);
create index sh_fol_msg_hdr_msg_lwr_name_idx on sh_fol_message_header (message_id, lower(name));

create table sh_fol_message_part_tsvector (
  id bigserial primary key,
  message_id bigint references sh_fol_message (id) on delete cascade,
  ts_field tsvector
);

create table sh_fol_message_rules (
  id bigserial primary key,
  rule text not null
);

-- The names of the message's flags in the order of their stored ids, after
-- adding the seen flag when asked; NULL when the flags were neither asked
-- for nor changed, or when there are none.
create or replace function sh_fol_imap_fetch_flags(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] language plpgsql as $$
declare
  seen_id integer;
  cur integer[];
begin
  select id into seen_id from sh_fol_flag where name = seen_flag;
  select flags into cur from sh_fol_message_flag where message_id = m_id;
  cur := coalesce(cur, '{}');
  if not (flags_requested or (set_seen and seen_id is not null and not (seen_id = any(cur)))) then
    return null;
  end if;
  if set_seen and seen_id is not null and not (seen_id = any(cur)) then
    update sh_fol_message_flag set flags = sort_asc(array_append(cur, seen_id))
      where message_id = m_id returning flags into cur;
    cur := coalesce(cur, '{}');
  end if;
  return (select array_agg(f.name order by t.ord)
            from unnest(cur) with ordinality as t(fid, ord)
            join sh_fol_flag f on f.id = t.fid);
end;
$$;

-- [name, raw_value] of the header rows of one part, in insertion order.
create or replace function sh_fol_imap_fetch_headers(m_id bigint, sec smallint[])
returns text[][] language plpgsql as $$
begin
  return (select array_agg(array[name, raw_value] order by id)
            from sh_fol_message_header
           where message_id = m_id and section = sec);
end;
$$;

-- As _imap_fetch_headers, keeping the rows whose lower-cased name is in
-- h_names, or (inverse_res) is not.
create or replace function sh_fol_imap_fetch_header_fields(m_id bigint, sec smallint[], h_names text[], inverse_res boolean)
returns text[][] language plpgsql as $$
begin
  return (select array_agg(array[name, raw_value] order by id)
            from sh_fol_message_header
           where message_id = m_id and section = sec
             and coalesce(lower(name) = any(h_names), false) <> inverse_res);
end;
$$;

-- Replaces (op ''), adds (op '+') or removes (op '-') flag ids. Answers
-- {''} when nothing changed, else '*' followed by the names of the flags
-- now set, sorted by name.
create or replace function sh_fol_imap_change_flags(m_id bigint, op text, flag_ids integer[])
returns text[][] language plpgsql as $$
declare
  old integer[];
  new integer[];
begin
  select flags into old from sh_fol_message_flag where message_id = m_id;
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
  update sh_fol_message_flag set flags = new where message_id = m_id;
  return array['*'] || array(select name from sh_fol_flag where id = any(new) order by name);
end;
$$;

-- One header row with the text vector of its decoded value, or an empty
-- vector when the value cannot be made one.
create or replace procedure sh_fol_imap_add_headers(m_id bigint, sec smallint[], h_name text, h_raw text, h_dec_val text)
language plpgsql as $$
begin
  begin
    insert into sh_fol_message_header (message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', h_dec_val));
  exception when others then
    insert into sh_fol_message_header (message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', ' '));
  end;
end;
$$;

create or replace procedure sh_fol_imap_add_message_ts_part(m_id bigint, part_text text)
language plpgsql as $$
begin
  insert into sh_fol_message_part_tsvector (message_id, ts_field)
    values (m_id, to_tsvector('russian', part_text));
end;
$$;

commit;
