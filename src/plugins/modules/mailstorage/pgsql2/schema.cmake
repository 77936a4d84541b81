# The storage's schema: the general and per-mailbox migration sets and their
# runs; and, for tests, a Dialect over a fresh test database.
file(GLOB _pgsql2_general CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/migrate/migrations/general/*.sql)
file(GLOB _pgsql2_per_user CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/migrate/migrations/per_user/*.sql)

orvo_library(orvo_pgsql2_migrate SOURCES ${CMAKE_CURRENT_LIST_DIR}/migrate/migrate.cpp
  DEPS orvo_pg orvo_pg_migrate orvo_migrate orvo_schemasteps orvo_journal orvo_commerr orvo_ctx)
orvo_embed(orvo_pgsql2_migrate pgsql2GeneralMigrations ${_pgsql2_general})
orvo_embed(orvo_pgsql2_migrate pgsql2PerUserMigrations ${_pgsql2_per_user})
# Each embedded set names its arrays d0, d1...: not in one unity file.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/pgsql2GeneralMigrations_embed.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/pgsql2PerUserMigrations_embed.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

if(ORVO_TESTS)
  orvo_library(orvo_pgsql2_testutil SOURCES ${CMAKE_CURRENT_LIST_DIR}/testutil/testdb.cpp
    DEPS orvo_pgsql2_migrate orvo_pgtest PkgConfig::OPENSSL PkgConfig::FMT GTest::gtest)
endif()

orvo_test(pgsql2_migrate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/migrate/migrate_test.cpp
  DEPS orvo_pgsql2_testutil PkgConfig::FMT)
if(TARGET pgsql2_migrate_test)
  target_compile_definitions(pgsql2_migrate_test PRIVATE
    PGSQL2_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/migrate/testdata/catalogue.txt")
endif()
