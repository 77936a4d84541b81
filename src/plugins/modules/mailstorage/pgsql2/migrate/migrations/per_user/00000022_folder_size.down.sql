begin;

create or replace function "{{.prefix}}_folder_messages"()
returns trigger language plpgsql as $$
begin
  if tg_op = 'INSERT' then
    update "{{.prefix}}_folder" f set messages = f.messages + d.n
      from (select folder_id, count(*) as n from added group by folder_id) d where f.id = d.folder_id;
  else
    update "{{.prefix}}_folder" f set messages = f.messages - d.n
      from (select folder_id, count(*) as n from removed group by folder_id) d where f.id = d.folder_id;
  end if;
  return null;
end;
$$;

alter table "{{.prefix}}_folder" drop column if exists size;

commit;
