-- Seen marks are expired by time: an index keeps that from scanning every mark.
create index if not exists id_rcpt_map_time on id_rcpt_map(time);
