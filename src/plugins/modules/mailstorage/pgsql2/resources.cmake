# Bookable resources and their bookings.
orvo_library(orvo_pgsql2_resources
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/resources/actions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resources/store.cpp
  DEPS orvo_pgsql2_actions_args orvo_pgsql2_sql orvo_pg orvo_helpers orvo_journal orvo_orvotypes orvo_ctx orvo_commerr PkgConfig::FMT)
