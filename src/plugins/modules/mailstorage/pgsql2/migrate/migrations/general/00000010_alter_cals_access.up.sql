begin;
alter table cals_calendars_access rename column "user" to access_to;
alter table cals_calendars_access rename column "owner" to is_owner;
alter table cals_calendars_access add column is_group boolean not null default false;
commit;
