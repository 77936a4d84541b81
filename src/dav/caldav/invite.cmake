# Invitation mail of calendar events (the attendees' replies that arrive by mail
# are read below both the DAV server and delivery: orvo_actions_calendar_replies).
orvo_library(orvo_dav_caldav_invite
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/invite.cpp
  DEPS orvo_actions_calendar_replies orvo_davcore_ical orvo_outgoing_rules orvo_mailengine_mbox orvo_actions_mailstorage orvo_actions_mailstorage_groupware
       orvo_orvofuncs_queue orvo_util orvo_rawmessage orvo_helpers orvo_orvosettings orvo_journal orvo_ctx
       orvo_orvotypes orvo_commerr PkgConfig::FMT)

if(TARGET orvo_pgsql2 AND TARGET orvo_maildir AND TARGET orvo_smtpqueue_sqlitefiles AND TARGET orvo_userdb_jsonfile)
  orvo_test(dav_caldav_invite_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/invite_test.cpp ${CMAKE_CURRENT_LIST_DIR}/replies_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/delivery_test.cpp
    DEPS orvo_dav_caldav_invite orvo_mailengine_queue orvo_pgsql2 orvo_pgsql2_testutil orvo_cockroach_mailstorage
         orvo_mailengine_mbox orvo_maildir orvo_smtpqueue_sqlitefiles orvo_userdb_jsonfile orvo_testfakes orvo_pgtest
         orvo_memsettings orvo_memstorage orvo_orvosettings orvo_orvofuncs orvo_types orvo_journal orvo_helpers
         nlohmann_json::nlohmann_json Threads::Threads PkgConfig::FMT)
endif()
