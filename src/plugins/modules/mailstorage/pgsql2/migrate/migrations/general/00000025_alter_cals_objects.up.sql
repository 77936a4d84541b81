begin;
alter table cals_objects rename column uuid to uid;
alter table cals_objects_attendees rename column object_uuid to object_uid;
commit;
