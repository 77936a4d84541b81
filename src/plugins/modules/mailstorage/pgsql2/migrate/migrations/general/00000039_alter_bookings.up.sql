begin;
alter table res_bookings add column uid uuid not null default gen_random_uuid();
alter table res_bookings add column description text not null default '';
commit;
