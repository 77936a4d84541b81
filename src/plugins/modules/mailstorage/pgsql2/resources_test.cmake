# The resource and booking actions through the plug-in, on both flavours.
orvo_test(pgsql2_resources_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/resources_test.cpp
  DEPS orvo_pgsql2 orvo_pgsql2_testutil orvo_mailengine_mbox orvo_actions_mailstorage orvo_testfakes
       orvo_cockroach_mailstorage orvo_pgtest orvo_memsettings orvo_orvosettings orvo_types
       Threads::Threads PkgConfig::FMT)
pgsql2_cockroach_test(pgsql2_resources_test)
