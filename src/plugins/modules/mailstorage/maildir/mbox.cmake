# The maildir folder object: openers, STORE, subscriptions, rule files and
# daily counters. SEARCH and FETCH come from their own libraries when built.
set(_mbox_deps orvo_maildir_data orvo_maildir_msg orvo_maildir_settings orvo_orvosettings orvo_helpers
    orvo_journal orvo_orvoerrors orvo_orvotypes orvo_ctx orvo_commerr nlohmann_json::nlohmann_json
    PkgConfig::UUID PkgConfig::FMT)
set(_mbox_defs "")
if(TARGET orvo_maildir_search)
  list(APPEND _mbox_deps orvo_maildir_search)
  list(APPEND _mbox_defs ORVO_MAILDIR_HAVE_SEARCH)
endif()
if(TARGET orvo_maildir_fetch)
  list(APPEND _mbox_deps orvo_maildir_fetch)
  list(APPEND _mbox_defs ORVO_MAILDIR_HAVE_FETCH)
endif()
orvo_library(orvo_maildir_mbox SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mbox/folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/folderfs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/follow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/firstlook.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/inflight.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/storegroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/foldertree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/folderlook.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/folderstore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/foldercopy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/usage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/foldertexts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/folderflags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/subscription.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/dailycount.cpp
  DEPS ${_mbox_deps})
target_compile_definitions(orvo_maildir_mbox PRIVATE ${_mbox_defs})

orvo_test(maildir_mbox_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mbox/folder_testenv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/folder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/foldertree_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/folderlook_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/firstlook_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/follow_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/folderstore_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/storegroup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/usage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/foldertexts_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/textsahead_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/searchahead_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/folderflags_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/numview_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/rules_test.cpp
  DEPS orvo_maildir_mbox orvo_memsettings orvo_orvosettings orvo_sqlite Threads::Threads PkgConfig::FMT)
