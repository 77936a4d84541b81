begin;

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

create or replace function "{{.prefix}}_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] language plpgsql as $$
declare
  seen_id integer;
  cur integer[];
begin
  select id into seen_id from "{{.prefix}}_flag" where lower(name) = lower(seen_flag);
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

commit;
