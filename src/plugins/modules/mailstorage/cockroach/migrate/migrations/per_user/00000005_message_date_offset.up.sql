begin;

-- The zone of each message's internal date, in minutes east of UTC: the
-- offset of APPEND's date-time, the server's at a delivery. Messages stored
-- before keep none (null) and read as they did; the column has no default,
-- so adding it rewrites no row.
alter table "{{.prefix}}_message" add column if not exists date_offset smallint;

commit;
