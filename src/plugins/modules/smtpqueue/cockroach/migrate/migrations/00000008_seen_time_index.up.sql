-- Every duplicate look-up and record first drops the records older than a
-- week: by this index, not by reading the whole map.
create index if not exists id_rcpt_map_time_idx on id_rcpt_map (time);
