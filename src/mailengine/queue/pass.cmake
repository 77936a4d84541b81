# The queue pass, local delivery (mailbox or LMTP) and its tests.
orvo_library(orvo_mailengine_queue
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue.cpp ${CMAKE_CURRENT_LIST_DIR}/pass.cpp
          ${CMAKE_CURRENT_LIST_DIR}/local.cpp ${CMAKE_CURRENT_LIST_DIR}/lmtp.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mboxcache.cpp
  DEPS orvo_queue_errors orvo_queue_remote orvo_smtp orvo_migration orvo_rules orvo_outgoing_rules orvo_mailengine_mbox orvo_notify
       orvo_actions_mailstorage orvo_actions_mailstorage_groupware orvo_actions_userdb orvo_actions_smtpqueue
       orvo_actions_calendar_replies orvo_util orvo_logutils orvo_rawmessage
       orvo_orvofuncs_queue orvo_orvosettings orvo_journal orvo_ctx orvo_commerr PkgConfig::FMT Threads::Threads)

if(TARGET orvo_maildir AND TARGET orvo_smtpqueue_sqlitefiles AND TARGET orvo_userdb_jsonfile)
  orvo_test(queue_pass_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue_test.cpp ${CMAKE_CURRENT_LIST_DIR}/local_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/lmtp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mboxcache_test.cpp
    DEPS orvo_mailengine_queue orvo_maildir orvo_smtpqueue_sqlitefiles orvo_userdb_jsonfile orvo_types
         orvo_memsettings orvo_memstorage orvo_orvosettings orvo_orvofuncs orvo_orvofuncs_queue orvo_journal
         orvo_helpers orvo_dnstest orvo_dns)
endif()
