begin;
alter table cals_calendars add column updated_at timestamptz not null default now();
commit;
