begin;

drop index if exists "{{.prefix}}_hdr_name_mid_text_idx";
drop index if exists "{{.prefix}}_hdr_name_mid_rest_idx";

commit;
