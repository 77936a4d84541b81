begin;

-- \Recent of the shared folders, kept alike with the mailboxes' table sets.
alter table sh_fol_folder add column if not exists recent_uid bigint not null default 0;
update sh_fol_folder set recent_uid = uidnext;

commit;
