begin;

-- As the mailboxes' functions: a change of a message's flags is worked out
-- from its flag row as read under the row's lock, so that of two sessions
-- changing the flags of one message at once the second starts from what the
-- first committed.
create or replace function sh_fol_imap_change_flags(m_id bigint, op text, flag_ids integer[])
returns text[][] language plpgsql as $$
declare
  old integer[];
  new integer[];
begin
  select flags into old from sh_fol_message_flag where message_id = m_id;
  -- A change is worked out again from the flags read under the row's lock:
  -- one another session committed meanwhile is kept.
  for pass in 1..2 loop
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
    exit when pass = 2;
    select flags into old from sh_fol_message_flag where message_id = m_id for update;
  end loop;
  update sh_fol_message_flag set flags = new where message_id = m_id;
  return array['*'] || array(select name from sh_fol_flag where id = any(new) order by name);
end;
$$;

create or replace function sh_fol_imap_fetch_flags(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] language plpgsql as $$
declare
  seen_id integer;
  cur integer[];
begin
  select id into seen_id from sh_fol_flag where lower(name) = lower(seen_flag);
  select flags into cur from sh_fol_message_flag where message_id = m_id;
  cur := coalesce(cur, '{}');
  if not (flags_requested or (set_seen and seen_id is not null and not (seen_id = any(cur)))) then
    return null;
  end if;
  if set_seen and seen_id is not null and not (seen_id = any(cur)) then
    -- Read again under the row's lock: a change another session committed
    -- meanwhile is kept.
    select flags into cur from sh_fol_message_flag where message_id = m_id for update;
    cur := coalesce(cur, '{}');
    if not (seen_id = any(cur)) then
      update sh_fol_message_flag set flags = sort_asc(array_append(cur, seen_id))
        where message_id = m_id returning flags into cur;
      cur := coalesce(cur, '{}');
    end if;
  end if;
  return (select array_agg(f.name order by t.ord)
            from unnest(cur) with ordinality as t(fid, ord)
            join sh_fol_flag f on f.id = t.fid);
end;
$$;

commit;
