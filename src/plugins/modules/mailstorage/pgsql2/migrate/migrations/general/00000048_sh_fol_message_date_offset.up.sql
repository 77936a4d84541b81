begin;

-- As the mailboxes' table sets: the zone of each message's internal date,
-- minutes east of UTC; null for the messages stored before.
alter table sh_fol_message add column if not exists date_offset smallint;

commit;
