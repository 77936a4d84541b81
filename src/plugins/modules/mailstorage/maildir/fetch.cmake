# FETCH on maildir folders: items, their parser and the fetch iterator.
if(NOT TARGET PkgConfig::RE2)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
endif()

orvo_library(orvo_maildir_fetch SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mbox/fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/fetchiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/fetchmsg.cpp
  DEPS orvo_imapstr orvo_maildir_msg orvo_maildir_data orvo_helpers orvo_rawmessage orvo_journal orvo_orvoerrors orvo_orvotypes orvo_ctx orvo_commerr
       PkgConfig::RE2 PkgConfig::FMT)

orvo_test(maildir_fetch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mbox/fetch_test.cpp
  DEPS orvo_maildir_fetch orvo_smtpqueue_view orvo_journal PkgConfig::FMT)
target_link_libraries(maildir_fetch_test PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(maildir_fetch_test PRIVATE
  VIEW_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/../../smtpqueue/view/testdata"
  VIEW_ORACLE="${CMAKE_CURRENT_LIST_DIR}/../../smtpqueue/view/testdata/oracle.py")
