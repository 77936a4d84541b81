# Queue outcome values and remote delivery.
orvo_library(orvo_queue_errors SOURCES errors.cpp DEPS orvo_commerr)

if(NOT TARGET PkgConfig::OPENDKIM)
  pkg_check_modules(OPENDKIM REQUIRED IMPORTED_TARGET GLOBAL opendkim)
endif()
orvo_library(orvo_queue_remote SOURCES remote.cpp dkimsign.cpp connpool.cpp
  DEPS orvo_queue_errors orvo_smtp orvo_dns orvo_dkim orvo_notify orvo_migration orvo_actions_mailstorage
       orvo_util orvo_logutils orvo_orvosettings orvo_journal orvo_ctx orvo_commerr
       PkgConfig::OPENDKIM PkgConfig::OPENSSL PkgConfig::FMT)

orvo_test(queue_remote_test SOURCES remote_test.cpp
  DEPS orvo_queue_remote orvo_dnstest orvo_testproc orvo_smtpqueue_sqlitefiles orvo_memstorage orvo_memsettings
       orvo_types orvo_orvofuncs nlohmann_json::nlohmann_json)
orvo_embed(queue_remote_test RemoteTestFiles remote_test_peers.py remote_test_dkim_verify.py)
