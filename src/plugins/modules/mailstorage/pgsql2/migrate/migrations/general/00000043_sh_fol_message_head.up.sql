begin;

-- As the mailboxes' table sets: the header section of each message.
create table sh_fol_message_head (
  message_id bigint primary key references sh_fol_message (id) on delete cascade,
  data bytea not null
);
alter table sh_fol_message_head alter column data set storage external;

insert into sh_fol_message_head (message_id, data)
select h.message_id,
       case when h.p > 0 and (h.q = 0 or h.p < h.q) then substring(h.pre from 1 for h.p + 2)
            when h.q > 0 then substring(h.pre from 1 for h.q + 1)
            when octet_length(h.data) <= 8192 then h.pre
            else h.data end
  from (select p.message_id, p.data, s.pre, position('\x0a0d0a'::bytea in s.pre) as p,
               position('\x0a0a'::bytea in s.pre) as q
          from sh_fol_message_payload p,
               lateral (select substring(p.data from 1 for 8192) as pre) s
         where p.message_id is not null) h;

commit;
