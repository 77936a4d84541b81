# The tests of the administration actions (storage information and check,
# global rules, shared-folder administration, recovery folder, daily
# counters, the action table), over the plug-in, on both flavours.
orvo_test(pgsql2_admin_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/actions/admin_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/actions/shared_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery/recovery_test.cpp
  DEPS orvo_pgsql2 orvo_pgsql2_testutil orvo_mailengine_mbox orvo_actions_mailstorage orvo_testfakes
       orvo_cockroach_mailstorage orvo_pgtest orvo_memsettings orvo_orvosettings orvo_types orvo_pagekit
       Threads::Threads PkgConfig::FMT)
pgsql2_cockroach_test(pgsql2_admin_test)
