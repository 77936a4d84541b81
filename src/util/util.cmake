# Package util: the small server functions shared by several engines.
orvo_library(orvo_util
  SOURCES util.cpp idna.cpp lists.cpp auth.cpp tls.cpp address.cpp
  DEPS orvo_orvotypes orvo_journal orvo_orvosettings orvo_helpers orvo_orvomail
       Boost::headers PkgConfig::OPENSSL PkgConfig::UUID PkgConfig::FMT Threads::Threads)

orvo_test(util_test
  SOURCES util_test.cpp idna_test.cpp lists_test.cpp auth_test.cpp tls_test.cpp grouper_test.cpp
          address_test.cpp
  DEPS orvo_util orvo_memsettings orvo_memstorage orvo_types)
