# Address books, their access grants and their contacts.
orvo_library(orvo_pgsql2_books
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/books/actions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/books/store.cpp
  DEPS orvo_pgsql2_actions_args orvo_pgsql2_sql orvo_pg orvo_helpers orvo_journal orvo_orvotypes orvo_ctx orvo_commerr PkgConfig::FMT)
