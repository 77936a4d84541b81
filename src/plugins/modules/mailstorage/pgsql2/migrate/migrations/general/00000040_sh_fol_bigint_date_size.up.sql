begin;
alter table sh_fol_message alter column date type bigint, alter column size type bigint;
commit;
