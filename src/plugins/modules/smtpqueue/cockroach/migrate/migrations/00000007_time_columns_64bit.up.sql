-- The time columns are integer, which CockroachDB stores as a 64-bit INT8:
-- they already hold times past 2038. This version only keeps the numbering
-- in step with the PostgreSQL store's schema.
begin;
select 1;
commit;
