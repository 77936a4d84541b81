# Calendars, address books, resources, shared folders and global rules.
orvo_library(orvo_actions_mailstorage_groupware
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/groupware.cpp ${CMAKE_CURRENT_LIST_DIR}/resources.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sender.cpp
  DEPS orvo_actions_mailstorage orvo_rules_options orvo_orvomail orvo_helpers orvo_orvosettings orvo_journal
       orvo_orvotypes)

# The attendees' replies that arrive by mail, applied to the stored events.
orvo_library(orvo_actions_calendar_replies
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/calendar_replies.cpp
  DEPS orvo_actions_mailstorage_groupware orvo_davcore_ical orvo_rawmessage orvo_util orvo_helpers orvo_orvosettings
       orvo_orvotypes orvo_commerr PkgConfig::FMT)

orvo_test(actions_mailstorage_groupware_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/groupware_test.cpp ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sender_test.cpp
  DEPS orvo_actions_mailstorage_groupware orvo_memstorage orvo_memsettings orvo_types orvo_orvofuncs
       orvo_orvosettings)
