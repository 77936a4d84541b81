begin;

-- The seen flag is looked up ignoring case.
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
    update sh_fol_message_flag set flags = sort_asc(array_append(cur, seen_id))
      where message_id = m_id returning flags into cur;
    cur := coalesce(cur, '{}');
  end if;
  return (select array_agg(f.name order by t.ord)
            from unnest(cur) with ordinality as t(fid, ord)
            join sh_fol_flag f on f.id = t.fid);
end;
$$;

commit;
