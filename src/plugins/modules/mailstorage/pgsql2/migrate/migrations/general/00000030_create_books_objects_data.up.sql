begin;
create table if not exists books_objects_data (
  object_id bigserial,
  data jsonb not null default '{}',
  constraint books_objects_data_pkey primary key (object_id)
);
-- Added apart: create table folds a unique constraint on the primary key's
-- columns into the primary key.
do $$
begin
  if not exists (select 1 from pg_constraint where conname = 'books_objects_data_unique_idx') then
    alter table books_objects_data add constraint books_objects_data_unique_idx unique (object_id);
  end if;
end;
$$;
create index if not exists books_objects_data_object_idx on books_objects_data (object_id);
commit;
