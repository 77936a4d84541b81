create table failed_auth
(
    ip              text      not null primary key,
    attempts        integer   not null default 1,
    last_attempt_at timestamp not null default current_timestamp
);

create table banned
(
    ip        text      not null primary key,
    banned_at timestamp not null default current_timestamp
);

delete from names where name in ('security|failedAuth', 'security|banned');
delete from names where name like 'security|failedAuth%';
delete from names where name like 'security|banned%';
