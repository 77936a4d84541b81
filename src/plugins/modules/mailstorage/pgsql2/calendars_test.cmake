# The calendar actions through the plug-in, on both flavours; the recurrence
# expansion on its own.
orvo_test(pgsql2_calendars_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/calendars/calendars_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendars/objects_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calendars/recur_test.cpp
  DEPS orvo_pgsql2 orvo_pgsql2_testutil orvo_mailengine_mbox orvo_actions_mailstorage orvo_testfakes
       orvo_cockroach_mailstorage orvo_pgtest orvo_memsettings orvo_orvosettings orvo_types
       nlohmann_json::nlohmann_json Threads::Threads PkgConfig::FMT)
pgsql2_cockroach_test(pgsql2_calendars_test)
if(TARGET pgsql2_calendars_test)
  target_compile_definitions(pgsql2_calendars_test PRIVATE
    CALS_PG_MIGRATION="${CMAKE_CURRENT_LIST_DIR}/migrate/migrations/general/00000044_cals_attendees_per_object.up.sql"
    CALS_CR_MIGRATION="${CMAKE_CURRENT_LIST_DIR}/../cockroach/migrate/migrations/general/00000003_cals_attendees_per_object.up.sql")
endif()
