// Empty source of the targets that only carry the precompiled headers.
