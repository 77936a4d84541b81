begin;

-- The domain's mailboxes, one row per address opened so far.
create table mailboxes (
  email text primary key,
  domain text not null,
  prefix varchar(40) not null,
  unique (email, domain, prefix)
);
create index idx_mailboxes__prefix on mailboxes (prefix);

-- Incoming global rules, read in id order.
create table global_rules (
  id bigserial primary key,
  rule text not null,
  domain text not null
);

-- A row with empty group_access and email_access records a shared folder and
-- its creator; the other rows grant the folder to a group or an address.
create table shared_folder_access (
  domain text not null,
  creator text not null,
  name text not null,
  group_access text not null default '',
  email_access text not null default '',
  unique (domain, name, group_access, email_access)
);
create index idx_shared_folder_access__group_access on shared_folder_access (group_access);
create index idx_shared_folder_access__creator on shared_folder_access (creator);
create index idx_shared_folder_access__email_access on shared_folder_access (email_access);

-- The distinct elements in ascending order; NULL when there are none.
create function sort_asc(arr integer[]) returns integer[] language sql immutable as $$
  select array_agg(d.e order by d.e) from (select distinct u.e from unnest(arr) as u(e)) as d
$$;

-- The distinct elements of either array (NULL counts as empty), in no fixed
-- order; NULL when there are none.
create function union_array(arr1 integer[], arr2 integer[]) returns integer[] language sql immutable as $$
  select array_agg(d.e) from (select distinct u.e from unnest(coalesce(arr1, '{}') || coalesce(arr2, '{}')) as u(e)) as d
$$;

-- The elements of arr that are not in exclude, repeats and order kept; NULL
-- when none remain.
create function exclude_from_array(arr integer[], exclude integer[]) returns integer[] language sql immutable as $$
  select array_agg(t.e order by t.ord) from unnest(arr) with ordinality as t(e, ord)
   where not (array[t.e] <@ coalesce(exclude, '{}'))
$$;

-- The shared folders: one table set of a mailbox under the prefix sh_fol.
-- Folder, message and flag ids come from sequences: UIDs and flag ids are
-- IMAP's 32-bit numbers.
create sequence sh_fol_folder_id_seq;
create table sh_fol_folder (
  id bigint primary key default nextval('sh_fol_folder_id_seq'),
  uidvalidity bigint default floor(random() * 4294967296)::bigint,
  name text not null unique,
  hide boolean not null default false
);
alter sequence sh_fol_folder_id_seq owned by sh_fol_folder.id;

create table sh_fol_subscription (
  id bigserial primary key,
  folder_id bigint unique references sh_fol_folder (id) on delete cascade
);

create sequence sh_fol_message_id_seq;
create table sh_fol_message (
  id bigint primary key default nextval('sh_fol_message_id_seq'),
  folder_id bigint references sh_fol_folder (id) on delete cascade,
  date integer not null,
  size integer not null
);
alter sequence sh_fol_message_id_seq owned by sh_fol_message.id;
create index idx_sh_fol_message__folder_id on sh_fol_message (folder_id);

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

create sequence sh_fol_flag_id_seq as integer;
create table sh_fol_flag (
  id integer primary key default nextval('sh_fol_flag_id_seq'),
  name text not null
);
alter sequence sh_fol_flag_id_seq owned by sh_fol_flag.id;
create unique index idx_sh_fol_flag__lower_name on sh_fol_flag (lower(name));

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
create index idx_sh_fol_message_header__message_id__lower_name on sh_fol_message_header (message_id, lower(name));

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
-- adding the seen flag (looked up ignoring case) when asked; NULL when the
-- flags were neither asked for nor changed, or when there are none.
create function sh_fol_imap_fetch_flags(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] language plpgsql as $$
declare
  seen_id integer;
  cur integer[];
  add_seen boolean;
begin
  select id into seen_id from sh_fol_flag where lower(name) = lower(seen_flag);
  select flags into cur from sh_fol_message_flag where message_id = m_id;
  cur := coalesce(cur, '{}');
  add_seen := set_seen and seen_id is not null and not (seen_id = any(cur));
  if not (flags_requested or add_seen) then
    return null;
  end if;
  if add_seen then
    update sh_fol_message_flag set flags = sort_asc(array_append(cur, seen_id)) where message_id = m_id;
    select flags into cur from sh_fol_message_flag where message_id = m_id;
    cur := coalesce(cur, '{}');
  end if;
  return (select array_agg(f.name order by t.ord)
            from unnest(cur) with ordinality as t(fid, ord)
            join sh_fol_flag f on f.id = t.fid);
end;
$$;

-- The header rows of one part in insertion order, flat: name, raw value,
-- name, raw value, ...; NULL when there are none.
create function sh_fol_imap_fetch_headers(m_id bigint, sec smallint[])
returns text[] language plpgsql as $$
begin
  return (select array_agg(p.v order by h.id, p.k)
            from sh_fol_message_header h, unnest(array[h.name, h.raw_value]) with ordinality as p(v, k)
           where h.message_id = m_id and h.section = sec);
end;
$$;

-- As sh_fol_imap_fetch_headers, keeping the rows whose lower-cased name is
-- in h_names, or (inverse_res) is not.
create function sh_fol_imap_fetch_header_fields(m_id bigint, sec smallint[], h_names text[], inverse_res boolean)
returns text[] language plpgsql as $$
begin
  return (select array_agg(p.v order by h.id, p.k)
            from sh_fol_message_header h, unnest(array[h.name, h.raw_value]) with ordinality as p(v, k)
           where h.message_id = m_id and h.section = sec
             and coalesce(lower(h.name) = any(h_names), false) <> inverse_res);
end;
$$;

-- Replaces (op ''), adds (op '+') or removes (op '-') flag ids. Answers
-- {''} when nothing changed, else '*' followed by the names of the flags
-- now set, sorted by name.
create function sh_fol_imap_change_flags(m_id bigint, op text, flag_ids integer[])
returns text[] language plpgsql as $$
declare
  old_ids integer[];
  new_ids integer[];
begin
  select flags into old_ids from sh_fol_message_flag where message_id = m_id;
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
  update sh_fol_message_flag set flags = new_ids where message_id = m_id;
  return array['*'] || array(select name from sh_fol_flag where id = any(new_ids) order by name);
end;
$$;

-- One header row with the text vector of its decoded value, or the vector of
-- a blank when the value cannot be made one.
create procedure sh_fol_imap_add_headers(m_id bigint, sec smallint[], h_name text, h_raw text, h_dec_val text)
language plpgsql as $$
begin
  insert into sh_fol_message_header (message_id, section, name, raw_value, ts_field)
    values (m_id, sec, h_name, h_raw, to_tsvector('russian', h_dec_val));
exception when others then
  insert into sh_fol_message_header (message_id, section, name, raw_value, ts_field)
    values (m_id, sec, h_name, h_raw, to_tsvector('russian', ' '));
end;
$$;

create procedure sh_fol_imap_add_message_ts_part(m_id bigint, part_text text)
language plpgsql as $$
begin
  insert into sh_fol_message_part_tsvector (message_id, ts_field)
    values (m_id, to_tsvector('russian', part_text));
end;
$$;

-- Calendars.
create table cals_calendars (
  id bigserial primary key,
  name text not null,
  show_from_n_weeks smallint not null,
  show_to_n_weeks smallint not null,
  allow_freebusy boolean not null default false,
  updated_at timestamptz not null default now(),
  color varchar(7) not null default '#007bff'
);

create table cals_calendars_access (
  cal_id bigint not null references cals_calendars (id) on delete cascade,
  domain text not null,
  access_to text not null,
  is_owner boolean not null,
  permissions text not null,
  is_group boolean not null default false,
  unique (cal_id, domain, access_to)
);
create index idx_cals_calendars_access__domain__access_to on cals_calendars_access (domain, access_to);
create index idx_cals_calendars_access__cal_id on cals_calendars_access (cal_id);

create table cals_objects (
  id bigserial primary key,
  cal_id bigint not null references cals_calendars (id) on delete cascade,
  uid text not null,
  updated_at timestamptz not null,
  start timestamptz not null,
  "end" timestamptz not null,
  transparent boolean not null default false,
  organizer text not null default '',
  scheduled boolean not null default false,
  unique (cal_id, uid)
);
create index idx_cals_objects__start on cals_objects (start) using hash;
create index idx_cals_objects__organizer on cals_objects (organizer);
create index idx_cals_objects__uuid on cals_objects (uid);

create table cals_objects_data (
  object_id bigint primary key references cals_objects (id) on delete cascade,
  data jsonb not null default '{}'
);
create index idx_cals_objects_data__object_id on cals_objects_data (object_id);

-- Attendees by object uid; a uid is unique only per calendar, so the rows
-- have no reference to cals_objects.
create table cals_objects_attendees (
  object_uid text not null,
  attendee text not null,
  partstat text not null,
  unique (object_uid, attendee)
);
create index idx_cals_objects_attendees__attendee__partstat on cals_objects_attendees (attendee, partstat);

-- Address books.
create table books_books (
  id bigserial primary key,
  name text not null,
  updated_at timestamptz not null default now()
);

create table books_books_access (
  book_id bigint not null references books_books (id) on delete cascade,
  domain text not null,
  access_to text not null,
  is_owner boolean not null,
  permissions text not null,
  is_group boolean not null default false,
  unique (book_id, domain, access_to)
);
create index idx_books_books_access__domain__access_to on books_books_access (domain, access_to);
create index idx_books_books_access__book_id on books_books_access (book_id);

create table books_objects (
  id bigserial primary key,
  uid text not null,
  updated_at timestamptz not null,
  book_id bigint not null references books_books (id) on delete cascade,
  unique (book_id, uid)
);
create index idx_books_objects__uid on books_objects (uid);

create table books_objects_data (
  object_id bigint primary key references books_objects (id) on delete cascade,
  data jsonb not null default '{}'::jsonb
);
create index idx_books_objects_data__object_id on books_objects_data (object_id);

-- Outgoing global rules, as global_rules.
create table outgoing_global_rules (
  id bigserial primary key,
  rule text not null,
  domain text not null
);

-- Bookable resources and their bookings.
create table res_resources (
  id bigserial primary key,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  name text not null,
  description text not null,
  managers_group text not null
);
create index idx_res_resources__managers_group on res_resources (managers_group);

create table res_bookings (
  id bigserial primary key,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  name text not null,
  start timestamptz not null,
  finish timestamptz not null,
  creator text not null,
  email_participants text[],
  group_participants text[],
  uid uuid not null default gen_random_uuid(),
  description text not null default ''
);
create index idx_res_bookings__start__creator on res_bookings (start, creator) using hash;

create table res_bookings_resources (
  booking_id bigint not null references res_bookings (id) on delete cascade,
  resource_id bigint not null references res_resources (id) on delete cascade,
  unique (booking_id, resource_id)
);

commit;
