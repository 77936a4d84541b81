# Message side of the SQL mail storages: the raw message adapter, the stored
# part headers, the ENVELOPE and BODYSTRUCTURE texts.
orvo_library(orvo_pgsql2_msg SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rfc822/rfc822.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imap_tools/imap_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imap_tools/fuzz_entry.cpp
  DEPS orvo_imapstr orvo_smtpqueue_view orvo_rawmessage orvo_orvomail orvo_orvofuncs_queue orvo_helpers orvo_journal orvo_orvotypes orvo_ctx orvo_commerr
       PkgConfig::FMT)

orvo_test(pgsql2_msg_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rfc822/rfc822_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imap_tools/imap_tools_test.cpp
  DEPS orvo_pgsql2_msg nlohmann_json::nlohmann_json PkgConfig::FMT)
target_compile_definitions(pgsql2_msg_test PRIVATE
  PGSQL2_MSG_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/rfc822/testdata"
  RAWMESSAGE_FUZZ_CORPUS="${CMAKE_SOURCE_DIR}/fuzz/corpus/rawmessage")

# Delivery-side benchmark (not part of any test run): pgsql2_msg_bench.
if(ORVO_BENCH AND ORVO_TESTS)
  find_package(benchmark REQUIRED)
  add_executable(pgsql2_msg_bench ${CMAKE_SOURCE_DIR}/bench/pgsql2_msg/pgsql2_msg_bench.cpp)
  target_link_libraries(pgsql2_msg_bench PRIVATE orvo_pgsql2_msg benchmark::benchmark_main)
endif()
