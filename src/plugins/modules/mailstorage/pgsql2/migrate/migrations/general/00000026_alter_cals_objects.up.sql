begin;
alter table cals_objects add column scheduled boolean not null default false;
commit;
