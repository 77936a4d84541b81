# SEARCH on maildir folders: keys, parser, set checker, the search iterator
# and the body texts it reads ahead.
orvo_library(orvo_maildir_search SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mbox/search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/search_iter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/searchtext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/searchahead.cpp
  DEPS orvo_maildir_msg orvo_maildir_data orvo_smtpqueue_view orvo_orvomail orvo_helpers orvo_slices orvo_journal orvo_orvoerrors orvo_orvotypes orvo_ctx
       orvo_commerr PkgConfig::FMT)

orvo_test(maildir_search_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mbox/search_test.cpp
  DEPS orvo_maildir_search orvo_smtpqueue_view orvo_journal PkgConfig::FMT)

orvo_test(maildir_searchtext_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mbox/searchtext_test.cpp
  DEPS orvo_maildir_search orvo_slices)
