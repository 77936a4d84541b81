# The dialect (pools with retried transactions) and the plug-in object
# "cockroachDbStorage", over the PostgreSQL storage's SQL core.
if(TARGET orvo_pgsql2 AND TARGET orvo_cockroach_migrate)
  orvo_library(orvo_cockroach_mailstorage SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pool/pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cockroach.cpp
    DEPS orvo_pgsql2 orvo_cockroach_migrate orvo_sqlhelpers PkgConfig::FMT)
endif()
