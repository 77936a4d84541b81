begin;

alter table "{{.prefix}}_folder" add column if not exists recent_uid bigint not null default 0;
update "{{.prefix}}_folder" f set recent_uid = r.recent_uid from "{{.prefix}}_folder_recent" r where r.folder_id = f.id;
drop trigger if exists "{{.prefix}}_folder_recent_ins" on "{{.prefix}}_folder";
drop function if exists "{{.prefix}}_folder_recent_row"();
drop table if exists "{{.prefix}}_folder_recent";

commit;
