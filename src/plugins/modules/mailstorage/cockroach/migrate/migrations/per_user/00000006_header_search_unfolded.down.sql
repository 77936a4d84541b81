begin;

-- The unfolded search texts stay: the header keys find in them what they
-- found before, and more.

commit;
