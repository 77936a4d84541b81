# Settings, folder names and the per-domain pool registry of the PostgreSQL
# mail storage. The registry runs the general migrations (schema.cmake).
orvo_library(orvo_pgsql2_base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings/settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tools/tools.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pool/pool.cpp
  DEPS orvo_pgsql2_migrate orvo_pg orvo_sqlhelpers orvo_helpers orvo_orvotypes orvo_ctx orvo_commerr nlohmann_json::nlohmann_json
       PkgConfig::OPENSSL PkgConfig::FMT)

orvo_test(pgsql2_base_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings/settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tools/tools_test.cpp
  DEPS orvo_pgsql2_base orvo_memsettings orvo_orvosettings)
orvo_test(pgsql2_pool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool/pool_test.cpp
  DEPS orvo_pgsql2_base orvo_pgtest orvo_memsettings orvo_orvosettings Threads::Threads)
