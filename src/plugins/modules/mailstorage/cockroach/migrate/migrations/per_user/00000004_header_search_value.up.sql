begin;

-- What the header keys of SEARCH look for their string in, as a substring:
-- the field's value with its encoded words decoded and, for an address
-- field, what its addresses say (display name, address, "name <address>"),
-- lower-cased, one text a line. Rows stored before have none (null) and are
-- searched in their lower-cased raw value; the column has no default, so
-- adding it rewrites no row.
alter table "{{.prefix}}_message_header" add column if not exists search_value text;

commit;
