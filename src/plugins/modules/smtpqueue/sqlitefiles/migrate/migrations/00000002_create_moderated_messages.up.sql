create table if not exists moderated_messages (
  id integer primary key,
  sender text not null
);
