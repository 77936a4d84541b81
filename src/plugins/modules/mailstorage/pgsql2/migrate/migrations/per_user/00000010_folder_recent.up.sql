begin;

-- \Recent: the first UID that no session has taken as recent. The messages
-- already stored count as taken; a folder made from now on starts at 0.
alter table "{{.prefix}}_folder" add column if not exists recent_uid bigint not null default 0;
update "{{.prefix}}_folder" set recent_uid = uidnext;

commit;
