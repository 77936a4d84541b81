begin;

-- As the mailboxes' table sets: the text the header keys of SEARCH look in.
alter table sh_fol_message_header add column if not exists search_value text;

commit;
