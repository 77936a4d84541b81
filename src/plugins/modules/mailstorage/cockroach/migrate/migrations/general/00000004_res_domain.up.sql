begin;
-- Resources and bookings belong to a mail domain: domains that share the
-- database see only their own. Rows stored before belong to no domain ('').
alter table res_resources add column domain text not null default '';
alter table res_bookings add column domain text not null default '';
commit;
begin;
create index idx_res_resources__domain on res_resources (domain);
create index idx_res_bookings__domain__start on res_bookings (domain, start);
-- The bookings of a resource (overlap check, conflict look-up).
create index idx_res_bookings_resources__resource_id on res_bookings_resources (resource_id);
commit;
