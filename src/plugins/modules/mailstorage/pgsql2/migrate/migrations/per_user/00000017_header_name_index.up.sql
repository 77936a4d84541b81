begin;

-- The header rows of the message's own header by lower-cased field name and
-- message, for the header keys of SEARCH: the rows of one field name within
-- a folder's UID range are one range of these indexes. Where the name and
-- the search text are short enough (an index entry may not exceed a third of
-- a page), they are copied into the entry and the search reads no header
-- row; the other rows (no search text, as stored before the column, or a
-- long one) have an index of their own and are read from the table. The
-- conditions are written as the search writes them, so that the planner
-- can tell which index holds which rows.
create index if not exists "{{.prefix}}_hdr_name_mid_text_idx" on "{{.prefix}}_message_header"
  (lower(name), message_id) include (name, search_value)
  where section = '{}' and octet_length(search_value) <= 2000 and octet_length(name) <= 100;
create index if not exists "{{.prefix}}_hdr_name_mid_rest_idx" on "{{.prefix}}_message_header"
  (lower(name), message_id)
  where section = '{}' and (search_value is null or octet_length(search_value) > 2000 or octet_length(name) > 100);

commit;
