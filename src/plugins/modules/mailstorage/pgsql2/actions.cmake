# The argument readers that every action of the storage uses.
orvo_library(orvo_pgsql2_actions_args SOURCES ${CMAKE_CURRENT_LIST_DIR}/actions/args.cpp
  DEPS orvo_pg orvo_orvotypes orvo_ctx orvo_commerr PkgConfig::FMT)
