-- Obsolete: shared folders made the per-message copy function unusable.
drop function if exists "{{.prefix}}_imap_copy_messages"(bigint, text, integer, integer, integer, text);
