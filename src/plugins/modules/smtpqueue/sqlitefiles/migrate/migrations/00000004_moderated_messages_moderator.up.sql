-- The moderator a message is held for: only that address may release it.
alter table moderated_messages add column moderator text not null default '';
