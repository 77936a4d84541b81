# Message files, the maildir message view, ENVELOPE and BODYSTRUCTURE texts,
# and the work beside a command's thread that reads them ahead.
orvo_library(orvo_maildir_msg SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/msg/filerw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/beside.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/textsahead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/rawview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/imapmsgutils.cpp
  DEPS orvo_imapstr orvo_smtpqueue_msgfile orvo_smtpqueue_view orvo_rawmessage orvo_orvomail orvo_journal orvo_orvotypes orvo_ctx orvo_commerr
       PkgConfig::FMT)

orvo_test(maildir_msg_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/msg/filerw_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/rawview_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/imapmsgutils_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/imapmsgutils_oracle_test.cpp
  DEPS orvo_maildir_msg nlohmann_json::nlohmann_json PkgConfig::FMT)
target_compile_definitions(maildir_msg_test PRIVATE MSG_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/msg/testdata")
