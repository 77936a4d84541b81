begin;

-- A folder's messages in UID order (numbering, the largest UID, UID ranges),
-- and the text vectors of a message (found by the cascade of every delete).
create index "{{.prefix}}_msg_fid_id_idx" on "{{.prefix}}_message" (folder_id, id);
create index "{{.prefix}}_msg_ptsv_mid_idx" on "{{.prefix}}_message_part_tsvector" (message_id);

commit;
