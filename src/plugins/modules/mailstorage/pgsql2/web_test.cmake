# The tests of the console pages and the mailbox export, over the plug-in, on both flavours.
orvo_test(pgsql2_web_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/web/web_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/export_test.cpp
  DEPS orvo_pgsql2 orvo_pgsql2_testutil orvo_mailengine_mbox orvo_actions_mailstorage orvo_testfakes
       orvo_cockroach_mailstorage orvo_pgtest orvo_memsettings orvo_orvosettings orvo_types orvo_pagekit_tk
       Threads::Threads PkgConfig::FMT)
pgsql2_cockroach_test(pgsql2_web_test)
