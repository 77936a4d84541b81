begin;

-- As the mailboxes' table sets: the search texts of the header rows
-- unfolded.
update sh_fol_message_header
   set search_value = regexp_replace(search_value, '[ \t]*(\r\n[ \t]*)+', ' ', 'g')
 where strpos(search_value, E'\r\n') > 0;
update sh_fol_message_header
   set search_value = regexp_replace(lower(raw_value), '[ \t]*(\r?\n[ \t]*)+', ' ', 'g')
 where search_value is null and strpos(raw_value, E'\n') > 0;

commit;
