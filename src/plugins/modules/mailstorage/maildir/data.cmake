# Maildir tree, folder databases, flag letters, UIDs, numbers and sets.
orvo_library(orvo_maildir_data
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tools/tools.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sql/sql.cpp
    ${CMAKE_CURRENT_LIST_DIR}/info/info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flags/flags.cpp
    ${CMAKE_CURRENT_LIST_DIR}/numUidCache/numuidcache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/uids/uids.cpp
  DEPS orvo_sqlite orvo_commerr orvo_orvoerrors orvo_orvotypes orvo_ctx orvo_journal PkgConfig::FMT)

orvo_test(maildir_data_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tools/tools_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sql/sql_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flags/flags_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/uids/uids_test.cpp
  DEPS orvo_maildir_data Threads::Threads)
