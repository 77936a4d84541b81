begin;

-- The header keys of SEARCH look in a field's value unfolded (its line
-- breaks, with the blanks around them, one blank), as the header reader
-- gives it; the search texts stored before kept the folds, and a string
-- across one was not found. The folds in a search text are the CR LF of its
-- value (texts are separated by a bare LF); a row stored without one
-- (searched in its lower-cased raw value) is given that value unfolded,
-- which it is then searched in alike.
update "{{.prefix}}_message_header"
   set search_value = regexp_replace(search_value, '[ \t]*(\r\n[ \t]*)+', ' ', 'g')
 where strpos(search_value, E'\r\n') > 0;
update "{{.prefix}}_message_header"
   set search_value = regexp_replace(lower(raw_value), '[ \t]*(\r?\n[ \t]*)+', ' ', 'g')
 where search_value is null and strpos(raw_value, E'\n') > 0;

commit;
