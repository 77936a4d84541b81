# SEARCH on maildir folders: keys, parser, set checker and the search iterator.
orvo_library(orvo_maildir_search SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mbox/search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mbox/search_iter.cpp
  DEPS orvo_maildir_msg orvo_maildir_data orvo_smtpqueue_view orvo_orvomail orvo_helpers orvo_slices orvo_journal orvo_orvoerrors orvo_orvotypes orvo_ctx
       orvo_commerr PkgConfig::FMT)

orvo_test(maildir_search_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mbox/search_test.cpp
  DEPS orvo_maildir_search orvo_smtpqueue_view orvo_journal PkgConfig::FMT)
