# Plug-in choice, settings and per-domain calls of the mail-storage facade.
orvo_library(orvo_actions_mailstorage SOURCES ${CMAKE_CURRENT_LIST_DIR}/mailstorage.cpp
  DEPS orvo_actions_forms orvo_orvofuncs orvo_orvosettings orvo_migration orvo_helpers orvo_errobjs orvo_orvoerrors orvo_journal
       orvo_pagekit orvo_ctx orvo_orvotypes PkgConfig::FMT)
orvo_test(actions_mailstorage_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mailstorage_test.cpp
  DEPS orvo_actions_mailstorage orvo_memstorage orvo_memsettings orvo_types)
