# The IMAP command-argument parser (included by this directory's CMakeLists.txt).
orvo_library(orvo_imap_parser SOURCES imap_parser.cpp fuzz_entry.cpp DEPS orvo_parsers orvo_commerr orvo_orvoerrors PkgConfig::FMT)
orvo_test(imap_parser_test SOURCES imap_parser_test.cpp DEPS orvo_imap_parser)
