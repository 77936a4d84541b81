# Message-set conditions, the SEARCH translation and the SEARCH iterator,
# shared by the SQL mail storages.
orvo_library(orvo_pgsql2_search SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/set/set.cpp
  DEPS orvo_journal orvo_ctx orvo_commerr PkgConfig::FMT)

orvo_test(pgsql2_set_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/set/set_test.cpp
  DEPS orvo_pgsql2_search orvo_journal)
