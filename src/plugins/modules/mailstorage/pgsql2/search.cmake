# Message-set conditions, the SEARCH translation and the SEARCH iterator,
# shared by the SQL mail storages. The criteria are cut into tokens as the
# maildir storage cuts them.
orvo_library(orvo_pgsql2_search SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/set/set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/set/numbering.cpp
  ${CMAKE_CURRENT_LIST_DIR}/search/search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iterators/search_iter.cpp
  DEPS orvo_maildir_search orvo_pg orvo_helpers orvo_orvoerrors orvo_orvotypes orvo_journal orvo_ctx orvo_commerr
       PkgConfig::FMT)

orvo_test(pgsql2_set_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/set/set_test.cpp
  DEPS orvo_pgsql2_search orvo_journal)

orvo_test(pgsql2_search_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/search/search_test.cpp
  DEPS orvo_pgsql2_search orvo_orvoerrors)

if(TARGET orvo_pgsql2_testutil)
  orvo_test(pgsql2_search_db_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/search/search_db_test.cpp
    DEPS orvo_pgsql2_search orvo_pgsql2_testutil)
  pgsql2_cockroach_test(pgsql2_search_db_test)
endif()
