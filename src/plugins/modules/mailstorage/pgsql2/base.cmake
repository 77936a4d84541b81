# Settings, folder names and the per-domain pool registry of the PostgreSQL
# mail storage.
orvo_library(orvo_pgsql2_base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings/settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tools/tools.cpp
  DEPS orvo_pg orvo_helpers orvo_orvotypes orvo_ctx orvo_commerr nlohmann_json::nlohmann_json
       PkgConfig::OPENSSL PkgConfig::FMT)

orvo_test(pgsql2_base_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings/settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tools/tools_test.cpp
  DEPS orvo_pgsql2_base orvo_memsettings orvo_orvosettings)

# The registry runs the general migrations: it is built once they exist.
function(_orvo_pgsql2_base_pool)
  if(NOT TARGET orvo_pgsql2_migrate)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  target_sources(orvo_pgsql2_base PRIVATE ${dir}/pool/pool.cpp)
  target_link_libraries(orvo_pgsql2_base PUBLIC orvo_pgsql2_migrate)
  orvo_test(pgsql2_pool_test SOURCES ${dir}/pool/pool_test.cpp
    DEPS orvo_pgsql2_base orvo_pgtest orvo_memsettings orvo_orvosettings Threads::Threads)
endfunction()
cmake_language(DEFER CALL _orvo_pgsql2_base_pool)
