# FETCH and STORE of the SQL mail storages: the FETCH items and their parser,
# the numbered messages of a set, the flag names of STORE, and the FETCH and
# STORE iterators.
if(NOT TARGET PkgConfig::RE2)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
endif()

orvo_library(orvo_pgsql2_fetch SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fetch/fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fetch/headcut.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fetch/store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iterators/fetch_iter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iterators/store_iter.cpp
  DEPS orvo_imapstr orvo_pgsql2_search orvo_maildir_fetch orvo_rawmessage orvo_pg orvo_helpers orvo_journal orvo_orvoerrors
       orvo_orvotypes orvo_ctx orvo_commerr PkgConfig::RE2 PkgConfig::FMT)

orvo_test(pgsql2_fetch_unit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fetch/fetch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fetch/headcut_test.cpp
  DEPS orvo_pgsql2_fetch)
if(TARGET orvo_pgsql2_testutil AND TARGET orvo_pgsql2_sql)
  orvo_test(pgsql2_fetch_test SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/iterators/fetch_iter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/iterators/store_iter_test.cpp
    DEPS orvo_pgsql2_fetch orvo_pgsql2_sql orvo_pgsql2_msg orvo_pgsql2_testutil orvo_pgtest)
  pgsql2_cockroach_test(pgsql2_fetch_test)
endif()
