# The storage's schema: the general and per-mailbox migration sets and their
# runs.
file(GLOB _cockroach_general CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/migrate/migrations/general/*.sql)
file(GLOB _cockroach_per_user CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/migrate/migrations/per_user/*.sql)

orvo_library(orvo_cockroach_migrate SOURCES ${CMAKE_CURRENT_LIST_DIR}/migrate/migrate.cpp
  DEPS orvo_pgsql2_migrate orvo_pg orvo_pg_migrate orvo_migrate orvo_schemasteps orvo_commerr orvo_ctx)
orvo_embed(orvo_cockroach_migrate cockroachGeneralMigrations ${_cockroach_general})
orvo_embed(orvo_cockroach_migrate cockroachPerUserMigrations ${_cockroach_per_user})

# On the test PostgreSQL server standing in for a cluster.
orvo_test(cockroach_migrate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/migrate/migrate_test.cpp
  DEPS orvo_cockroach_migrate orvo_pgsql2_testutil orvo_pgtest PkgConfig::FMT Threads::Threads)
if(TEST cockroach_migrate_test)
  set_property(TEST cockroach_migrate_test APPEND PROPERTY ENVIRONMENT
    ORVO_TEST_MAILSTORAGE=cockroach ORVO_TEST_COCKROACH_STANDIN=1)
endif()
