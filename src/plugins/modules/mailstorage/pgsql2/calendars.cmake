# Calendars, calendar access, calendar objects with their attendees, free-busy.
orvo_library(orvo_pgsql2_calendars
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/calendars/actions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calendars/store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calendars/objects.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calendars/recur.cpp
  DEPS orvo_pgsql2_actions_args orvo_pgsql2_sql orvo_pg orvo_helpers orvo_journal orvo_orvotypes orvo_ctx orvo_commerr
       orvo_davcore_ical nlohmann_json::nlohmann_json PkgConfig::LIBICAL PkgConfig::FMT)
