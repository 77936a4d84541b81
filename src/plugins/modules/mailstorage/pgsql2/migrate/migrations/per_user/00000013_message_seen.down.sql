begin;

drop trigger if exists "{{.prefix}}_mf_seen_ins" on "{{.prefix}}_message_flag";
drop trigger if exists "{{.prefix}}_mf_seen_upd" on "{{.prefix}}_message_flag";
drop function if exists "{{.prefix}}_message_flag_seen"();
drop index if exists "{{.prefix}}_msg_fid_seen_id_idx";
alter table "{{.prefix}}_message" drop column if exists seen;

commit;
