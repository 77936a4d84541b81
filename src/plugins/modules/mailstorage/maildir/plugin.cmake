# The plug-in object "maildirStorage" and its actions. The settings readers
# are a library of their own (no dependency on the folder object), so the
# folder code uses them too.
if(TARGET orvo_maildir_data)
  orvo_library(orvo_maildir_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/actions/settings.cpp
    DEPS orvo_maildir_data orvo_orvotypes orvo_ctx orvo_journal orvo_commerr nlohmann_json::nlohmann_json
         PkgConfig::FMT)
  set(_maildir_test_sources ${CMAKE_CURRENT_LIST_DIR}/actions/settings_test.cpp)
  set(_maildir_test_deps orvo_maildir_settings orvo_memsettings)
  if(TARGET orvo_maildir_mbox)
    orvo_library(orvo_maildir
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/maildir.cpp ${CMAKE_CURRENT_LIST_DIR}/actions/actions.cpp
              ${CMAKE_CURRENT_LIST_DIR}/web/web.cpp
      DEPS orvo_maildirexport orvo_pagekit_tk orvo_journal orvo_maildir_settings orvo_maildir_mbox orvo_maildir_data orvo_pagekit orvo_helpers orvo_orvosettings
           orvo_orvoerrors orvo_orvotypes orvo_ctx orvo_commerr nlohmann_json::nlohmann_json PkgConfig::FMT)
    list(APPEND _maildir_test_sources ${CMAKE_CURRENT_LIST_DIR}/maildir_test.cpp
         ${CMAKE_CURRENT_LIST_DIR}/actions/actions_test.cpp ${CMAKE_CURRENT_LIST_DIR}/web/web_test.cpp)
    list(APPEND _maildir_test_deps orvo_maildir orvo_types orvo_actions_mailstorage
         orvo_actions_mailstorage_groupware orvo_orvofuncs orvo_orvosettings orvo_settingsdb_sqlite)
  endif()
  orvo_test(maildir_test SOURCES ${_maildir_test_sources} DEPS ${_maildir_test_deps})
endif()
