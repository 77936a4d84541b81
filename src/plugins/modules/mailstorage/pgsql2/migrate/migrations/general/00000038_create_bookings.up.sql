begin;
create table res_bookings (
  id bigserial primary key,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  name text not null,
  start timestamptz not null,
  finish timestamptz not null,
  creator text not null,
  email_participants text[],
  group_participants text[]
);
create index res_bookings_start_creator_idx on res_bookings using brin (start, creator);
create table res_bookings_resources (
  booking_id bigint not null,
  resource_id bigint not null,
  unique (booking_id, resource_id)
);
commit;
