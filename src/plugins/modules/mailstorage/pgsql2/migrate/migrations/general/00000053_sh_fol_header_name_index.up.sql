begin;

-- As the mailboxes' table sets: the header rows of the message's own header
-- by lower-cased field name and message, the short ones with their search
-- text copied into the index.
create index if not exists sh_fol_hdr_name_mid_text_idx on sh_fol_message_header
  (lower(name), message_id) include (name, search_value)
  where section = '{}' and octet_length(search_value) <= 2000 and octet_length(name) <= 100;
create index if not exists sh_fol_hdr_name_mid_rest_idx on sh_fol_message_header
  (lower(name), message_id)
  where section = '{}' and (search_value is null or octet_length(search_value) > 2000 or octet_length(name) > 100);

commit;
