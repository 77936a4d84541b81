# The statement layer: registry, folders, messages, copy, recovery, rules,
# shared-folder access and its administration, paged lists, and the owner
# rows and grants of the groupware collections.
orvo_library(orvo_pgsql2_sql
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sql/folders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sql/messages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sql/copy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sql/access.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sql/shared_admin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sql/paging.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sql/grants.cpp
  DEPS orvo_pg orvo_helpers orvo_journal orvo_orvotypes orvo_ctx orvo_commerr nlohmann_json::nlohmann_json
       PkgConfig::FMT)

orvo_test(pgsql2_sql_unit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sql/truncate_test.cpp DEPS orvo_pgsql2_sql)
if(TARGET orvo_pgsql2_testutil)
  orvo_test(pgsql2_sql_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/sql/folders_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/sql/messages_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/sql/copy_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/sql/access_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/sql/injection_test.cpp
    DEPS orvo_pgsql2_sql orvo_pgsql2_testutil orvo_pgtest)
  pgsql2_cockroach_test(pgsql2_sql_test)
endif()
