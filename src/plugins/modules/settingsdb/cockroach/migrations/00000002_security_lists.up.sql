begin;

create table failed_auth (
    ip              text        not null primary key,
    attempts        bigint      not null default 1,
    last_attempt_at timestamptz not null default now()
);
create index idx_failed__last_attempt_at on failed_auth (last_attempt_at);

create table banned (
    ip        text        not null primary key,
    banned_at timestamptz not null default now()
);
create index idx_banned__banned_at on banned (banned_at);

-- The lists used to live in settings keys.
delete from settings where name = 'security|failedAuth' or name = 'security|banned';
delete from settings where name like 'security|failedAuth%' or name like 'security|banned%';

commit;
