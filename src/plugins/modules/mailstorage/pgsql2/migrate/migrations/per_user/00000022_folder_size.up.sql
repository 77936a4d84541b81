begin;

-- The bytes of the folder's messages, on its row beside their number: the
-- mailbox's usage (the quota of APPEND and COPY) sums the few folder rows
-- instead of every message row. The same statement triggers keep both.
alter table "{{.prefix}}_folder" add column if not exists size bigint not null default 0;

create or replace function "{{.prefix}}_folder_messages"()
returns trigger language plpgsql as $$
begin
  if tg_op = 'INSERT' then
    update "{{.prefix}}_folder" f set messages = f.messages + d.n, size = f.size + d.bytes
      from (select folder_id, count(*) as n, coalesce(sum(size), 0) as bytes from added group by folder_id) d
     where f.id = d.folder_id;
  else
    update "{{.prefix}}_folder" f set messages = f.messages - d.n, size = f.size - d.bytes
      from (select folder_id, count(*) as n, coalesce(sum(size), 0) as bytes from removed group by folder_id) d
     where f.id = d.folder_id;
  end if;
  return null;
end;
$$;

-- Taken before the fill, so that no insert or delete commits between the
-- sum and the new triggers' first count.
lock table "{{.prefix}}_message" in share row exclusive mode;

update "{{.prefix}}_folder" f set size = (select coalesce(sum(m.size), 0) from "{{.prefix}}_message" m
                                            where m.folder_id = f.id);

commit;
