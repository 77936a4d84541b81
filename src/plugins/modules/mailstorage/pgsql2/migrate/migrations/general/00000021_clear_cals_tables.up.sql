begin;
truncate cals_objects, cals_objects_attendees, cals_objects_data;
drop table cals_calendars_objects;
commit;
