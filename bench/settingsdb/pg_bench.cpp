// The PostgreSQL settings store on a server started on loopback for the run
// (the same kind of server as the tests').
#include <memory>
#include <stdexcept>

#include "plugins/modules/settingsdb/pgsql/pgsql.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "store_bench.h"
#include "testing/pgtest/pgtest.h"

namespace orvo::bench::settingsdb {
namespace {

// Initialising this constant registers the store during program start-up, so linking the file in
// is enough and no call from main is needed.
const bool registered = [] {
  RegisterStoreBenchmarks("Pgsql", [] {
    // The server is shared, while a database is created on each call of this lambda; the name it
    // returns goes into the form below.
    auto srv = testing::pgtest::Server::Shared();
    if (!srv) throw std::runtime_error("PostgreSQL could not be started: " + srv.error().Text());
    auto db = (*srv)->CreateDatabase("bench");
    if (!db) throw std::runtime_error(db.error().Text());
    BenchStore b;
    auto cv = std::make_shared<orvotypes::CtxValuesStruct>();
    cv->NodeID = "0123456789abcdef0123456789abcdef";
    b.ctx = ctx_funcs::SetCtxValues(Context::Background(), cv);
    auto s = plugins::modules::settingsdb::pgsql::New();
    s->Init(b.ctx);
    std::map<std::string, std::string> form = {
        {"Host", (*srv)->Host()}, {"Port", std::to_string((*srv)->Port())}, {"Db", *db},
        {"User", testing::pgtest::Server::kUser}, {"Pass", testing::pgtest::Server::kPassword}, {"MaxConn", "8"}};
    // The lambda returns a BenchStore and has no error result, so failures leave it as exceptions
    // carrying the store's own message.
    if (auto st = s->Open(b.ctx, form); !st) throw std::runtime_error(st.error().Text());
    b.store = s;
    return b;
  });
  return true;
}();

}  // namespace
}  // namespace orvo::bench::settingsdb
