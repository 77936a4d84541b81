begin;

drop index if exists "{{.prefix}}_msg_ptsv_mid_idx";
drop index if exists "{{.prefix}}_msg_fid_id_idx";

commit;
