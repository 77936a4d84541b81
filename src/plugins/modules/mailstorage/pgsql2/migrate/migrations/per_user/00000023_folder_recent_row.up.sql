begin;

-- \Recent's mark on a row of its own per folder: the sessions that take
-- recent messages lock it, not the folder row that every APPEND and EXPUNGE
-- holds through its commit, so that a take waits only for another take.
create table if not exists "{{.prefix}}_folder_recent" (
  folder_id bigint primary key references "{{.prefix}}_folder" (id) on delete cascade,
  recent_uid bigint not null default 0
);

-- Every folder has its row from its start (a new folder at 0: nothing in it
-- is taken).
create or replace function "{{.prefix}}_folder_recent_row"()
returns trigger language plpgsql as $$
begin
  insert into "{{.prefix}}_folder_recent" (folder_id) values (new.id) on conflict do nothing;
  return null;
end;
$$;

-- Taken before the copy, so that no take commits between the copy and the
-- drop of the column.
lock table "{{.prefix}}_folder" in share row exclusive mode;

drop trigger if exists "{{.prefix}}_folder_recent_ins" on "{{.prefix}}_folder";
create trigger "{{.prefix}}_folder_recent_ins" after insert on "{{.prefix}}_folder"
  for each row execute function "{{.prefix}}_folder_recent_row"();

-- The marks move from the folder rows (a run again after the column went
-- only makes sure that every folder has its row).
do $$
begin
  if exists (select 1 from information_schema.columns
              where table_schema = current_schema() and table_name = '{{.prefix}}_folder'
                and column_name = 'recent_uid') then
    insert into "{{.prefix}}_folder_recent" (folder_id, recent_uid) select id, recent_uid from "{{.prefix}}_folder"
      on conflict (folder_id) do update set recent_uid = excluded.recent_uid;
    alter table "{{.prefix}}_folder" drop column recent_uid;
  end if;
end;
$$;
insert into "{{.prefix}}_folder_recent" (folder_id) select id from "{{.prefix}}_folder" on conflict do nothing;

commit;
