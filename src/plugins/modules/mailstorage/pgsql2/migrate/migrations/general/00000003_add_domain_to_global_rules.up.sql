alter table global_rules add column domain text not null;
