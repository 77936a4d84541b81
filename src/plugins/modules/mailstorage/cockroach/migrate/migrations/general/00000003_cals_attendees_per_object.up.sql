begin;

-- Attendee rows of one calendar object, going with it, in place of rows by
-- event UID shared across the whole database. A row of a UID goes to every
-- object of that UID; rows of UIDs without an object are dropped.
create table cals_objects_attendees_by_object (
  object_id bigint not null references cals_objects (id) on delete cascade,
  attendee text not null,
  partstat text not null,
  unique (object_id, attendee)
);
insert into cals_objects_attendees_by_object (object_id, attendee, partstat)
select o.id, a.attendee, a.partstat
  from cals_objects_attendees a join cals_objects o on o.uid = a.object_uid;
drop table cals_objects_attendees;
alter table cals_objects_attendees_by_object rename to cals_objects_attendees;
create index idx_cals_objects_attendees__attendee__partstat on cals_objects_attendees (attendee, partstat);

commit;
