-- The due selection reads items in receipt order and stops at the pass's
-- limit: by this index, not by sorting every due item.
create index if not exists smtp_queue_recv_time_idx on smtp_queue (recv_time, id);
