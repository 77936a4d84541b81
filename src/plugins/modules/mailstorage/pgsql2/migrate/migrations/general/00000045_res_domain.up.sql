begin;
-- Resources and bookings belong to a mail domain: domains that share the
-- database see only their own. Rows stored before belong to no domain ('').
alter table res_resources add column domain text not null default '';
alter table res_bookings add column domain text not null default '';
create index res_resources_domain_idx on res_resources (domain);
create index res_bookings_domain_start_idx on res_bookings (domain, start);
-- The bookings of a resource (overlap check, conflict look-up).
create index res_bookings_resources_resource_id_idx on res_bookings_resources (resource_id);
commit;
