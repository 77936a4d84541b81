begin;
-- A row with empty group_access and email_access records a shared folder and
-- its creator; the other rows grant the folder to a group or an address.
create table shared_folder_access (
  domain varchar(255) not null,
  creator varchar(255) not null,
  name text not null,
  group_access text not null default '',
  email_access text not null default '',
  unique (domain, name, group_access, email_access)
);
create index sh_fol_acc_grp_acc_idx on shared_folder_access (group_access);
create index sh_fol_acc_creator_idx on shared_folder_access (creator);
create index sh_fol_acc_email_acc_idx on shared_folder_access (email_access);
commit;
