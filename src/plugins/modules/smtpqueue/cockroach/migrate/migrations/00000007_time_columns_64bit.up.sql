-- The time columns were made bigint (on CockroachDB the same type as its
-- 64-bit integer): they already hold times past 2038. This version only
-- keeps the numbering in step with the PostgreSQL store's schema.
begin;
select 1;
commit;
