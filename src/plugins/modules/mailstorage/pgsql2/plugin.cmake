# The folder object, subscriptions, shared-folder visibility, the mailbox
# opener and the plug-in object "pgStorage". Built once every part below it is.
set(_pgsql2_parts orvo_pgsql2_base orvo_pgsql2_migrate orvo_pgsql2_msg orvo_pgsql2_sql orvo_pgsql2_search
    orvo_pgsql2_fetch orvo_pgsql2_actions_args orvo_pgsql2_calendars orvo_pgsql2_books orvo_pgsql2_resources)
set(_pgsql2_ready TRUE)
foreach(t ${_pgsql2_parts})
  if(NOT TARGET ${t})
    set(_pgsql2_ready FALSE)
  endif()
endforeach()
if(_pgsql2_ready)
  orvo_library(orvo_pgsql2 SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/boxes/boxes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boxes/hooks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boxes/numberings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/subscription/subscription.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shared_folders/shared_folders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/actions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/rules.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/shared.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/counters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recovery/recovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web/web.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web/export.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pgsql2.cpp
    DEPS ${_pgsql2_parts} orvo_orvofuncs orvo_orvosettings orvo_helpers orvo_journal orvo_orvoerrors
         orvo_orvotypes orvo_ctx orvo_commerr orvo_pagekit orvo_pagekit_tk orvo_extkit_userdb orvo_maildirexport nlohmann_json::nlohmann_json PkgConfig::FMT)
  if(TARGET orvo_pgsql2_testutil)
    orvo_test(pgsql2_folder_test SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/boxes/boxes_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/boxes/numberings_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/pgsql2_test.cpp
      DEPS orvo_pgsql2 orvo_pgsql2_testutil orvo_mailengine_mbox orvo_actions_mailstorage orvo_testfakes
           orvo_cockroach_mailstorage orvo_pgtest orvo_memsettings orvo_orvosettings orvo_types
           Threads::Threads PkgConfig::FMT)
    pgsql2_cockroach_test(pgsql2_folder_test)
    # IMAP sessions over the storage.
    orvo_test(pgsql2_imap_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/boxes/session_test.cpp
      DEPS orvo_pgsql2 orvo_pgsql2_testutil orvo_mailengine_imap orvo_mailengine_mbox orvo_actions_mailstorage
           orvo_cfg_defaults orvo_testfakes orvo_cockroach_mailstorage orvo_pgtest orvo_memsettings
           orvo_orvosettings orvo_types Threads::Threads PkgConfig::FMT)
    pgsql2_cockroach_test(pgsql2_imap_session_test)
  endif()
endif()

# The tests of the action groups, over the plug-in (both flavours).
if(TARGET orvo_pgsql2 AND TARGET orvo_pgsql2_testutil)
  foreach(part calendars books resources admin web)
    include(${CMAKE_CURRENT_LIST_DIR}/${part}_test.cmake OPTIONAL)
  endforeach()
endif()
