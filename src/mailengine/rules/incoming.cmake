# The incoming rules engine: conditions, actions (also those that queue mail),
# the rule loop of local delivery and the stored-rule operations.
orvo_library(orvo_rules
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/incoming.cpp ${CMAKE_CURRENT_LIST_DIR}/send_actions.cpp
  DEPS orvo_rules_core orvo_mailengine_mbox orvo_actions_mailstorage orvo_actions_mailstorage_groupware
       orvo_actions_smtpqueue orvo_actions_userdb orvo_orvofuncs orvo_orvofuncs_queue orvo_util orvo_logutils
       orvo_rawmessage orvo_helpers orvo_journal orvo_orvosettings orvo_orvoerrors orvo_ctx orvo_orvotypes
       PkgConfig::FMT)

# The tests run over the real stores: a maildir domain, the SQLite-files
# queue and the JSON-file user database.
if(TARGET orvo_maildir AND TARGET orvo_smtpqueue_sqlitefiles AND TARGET orvo_userdb_jsonfile)
  set(_rules_test_deps orvo_rules orvo_maildir orvo_smtpqueue_sqlitefiles orvo_userdb_jsonfile orvo_types
      orvo_memsettings orvo_memstorage orvo_orvosettings orvo_orvofuncs orvo_journal)
  orvo_test(rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/incoming_test.cpp ${CMAKE_CURRENT_LIST_DIR}/actions_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/options_run_test.cpp
    DEPS ${_rules_test_deps} orvo_rules_options)
  orvo_test(rules_maildir_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_test.cpp DEPS ${_rules_test_deps})
endif()
