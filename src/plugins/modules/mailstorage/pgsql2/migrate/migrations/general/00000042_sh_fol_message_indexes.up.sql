begin;

-- As the mailboxes' table sets: messages of a folder in UID order, and the
-- text vectors of a message.
create index sh_fol_msg_fid_id_idx on sh_fol_message (folder_id, id);
create index sh_fol_msg_ptsv_mid_idx on sh_fol_message_part_tsvector (message_id);

commit;
