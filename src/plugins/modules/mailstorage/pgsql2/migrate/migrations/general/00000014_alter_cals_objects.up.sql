begin;
alter table cals_objects rename column finish to "end";
commit;
