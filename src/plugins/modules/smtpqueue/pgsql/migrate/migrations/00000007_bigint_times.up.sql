-- Unix-second times in bigint columns: integer ones overflow in 2038.
begin;

alter table smtp_queue
    alter column last_try_time type bigint,
    alter column last_try_time set default extract(epoch from now())::bigint,
    alter column recv_time type bigint,
    alter column recv_time set default extract(epoch from now())::bigint;

alter table id_rcpt_map
    alter column time type bigint,
    alter column time set default extract(epoch from now())::bigint;

alter table in_progress
    alter column created_at type bigint,
    alter column created_at set default extract(epoch from now())::bigint;

commit;
