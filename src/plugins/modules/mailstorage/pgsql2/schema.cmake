# The storage's schema: the general and per-mailbox migration sets and their
# runs; and, for tests, a Dialect over a fresh test database.
file(GLOB _pgsql2_general CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/migrate/migrations/general/*.sql)
file(GLOB _pgsql2_per_user CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/migrate/migrations/per_user/*.sql)

orvo_library(orvo_pgsql2_migrate SOURCES ${CMAKE_CURRENT_LIST_DIR}/migrate/migrate.cpp
  DEPS orvo_pg orvo_pg_migrate orvo_migrate orvo_schemasteps orvo_journal orvo_commerr orvo_ctx)
orvo_embed(orvo_pgsql2_migrate pgsql2GeneralMigrations ${_pgsql2_general})
orvo_embed(orvo_pgsql2_migrate pgsql2PerUserMigrations ${_pgsql2_per_user})

if(ORVO_TESTS)
  orvo_library(orvo_pgsql2_testutil SOURCES ${CMAKE_CURRENT_LIST_DIR}/testutil/testdb.cpp
    DEPS orvo_pgsql2_migrate orvo_cockroach_migrate orvo_cockroach_mailstorage orvo_sqlhelpers orvo_pgtest PkgConfig::OPENSSL PkgConfig::FMT
         GTest::gtest)
endif()

# pgsql2_cockroach_test(NAME [FILTER pattern]): a second CTest entry
# NAME_cockroach for a test binary, its TestDb the CockroachDB flavour on the
# stand-in server; FILTER (a gtest filter) picks the tests, leaving out those
# of what only PostgreSQL has.
function(pgsql2_cockroach_test name)
  cmake_parse_arguments(A "" "FILTER" "" ${ARGN})
  if(NOT TEST ${name})
    return()
  endif()
  set(args --gtest_color=no)
  if(A_FILTER)
    list(APPEND args "--gtest_filter=${A_FILTER}")
  endif()
  add_test(NAME ${name}_cockroach COMMAND ${name} ${args})
  set_tests_properties(${name}_cockroach PROPERTIES TIMEOUT 900 ENVIRONMENT
    "ORVO_TEST_SRC=${CMAKE_SOURCE_DIR};ORVO_TEST_MAILSTORAGE=cockroach;ORVO_TEST_COCKROACH_STANDIN=1")
endfunction()

orvo_test(pgsql2_migrate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/migrate/migrate_test.cpp
  DEPS orvo_pgsql2_testutil orvo_pgsql2_search PkgConfig::FMT)
if(TARGET pgsql2_migrate_test)
  target_compile_definitions(pgsql2_migrate_test PRIVATE
    PGSQL2_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/migrate/testdata/catalogue.txt")
endif()
# The stored routines, on the CockroachDB storage's schema; the rest of the
# binary tests this storage's own runs and catalogue.
pgsql2_cockroach_test(pgsql2_migrate_test FILTER "Sets/FunctionsTest.*:MigrateTest.ArrayFunctions")
