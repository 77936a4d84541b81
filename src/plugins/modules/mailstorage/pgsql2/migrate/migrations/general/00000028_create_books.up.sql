begin;
create table if not exists books_books (
  id bigserial,
  name text not null,
  updated_at timestamptz not null default now(),
  constraint books_books_pkey primary key (id)
);
commit;
