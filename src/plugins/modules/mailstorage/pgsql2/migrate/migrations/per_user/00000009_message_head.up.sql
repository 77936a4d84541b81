begin;

-- The header section of each message, read by FETCH of the message's own
-- header without the message: its bytes up to the first empty line, kept
-- uncompressed. Messages stored before hold a prefix of their bytes that
-- contains that line (their first 8 KiB cut after the first line end
-- followed by an empty line, or all of them); readers cut it again.
create table "{{.prefix}}_message_head" (
  message_id bigint primary key references "{{.prefix}}_message" (id) on delete cascade,
  data bytea not null
);
alter table "{{.prefix}}_message_head" alter column data set storage external;

insert into "{{.prefix}}_message_head" (message_id, data)
select h.message_id,
       case when h.p > 0 and (h.q = 0 or h.p < h.q) then substring(h.pre from 1 for h.p + 2)
            when h.q > 0 then substring(h.pre from 1 for h.q + 1)
            when octet_length(h.data) <= 8192 then h.pre
            else h.data end
  from (select p.message_id, p.data, s.pre, position('\x0a0d0a'::bytea in s.pre) as p,
               position('\x0a0a'::bytea in s.pre) as q
          from "{{.prefix}}_message_payload" p,
               lateral (select substring(p.data from 1 for 8192) as pre) s
         where p.message_id is not null) h;

commit;
