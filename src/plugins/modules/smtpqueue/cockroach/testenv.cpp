/*
 * Prepares an opened queue store on a newly created database for tests. Both public openers create
 * the database, then meet in the local Open, which saves the settings, initialises the store and
 * opens it, in that order, stopping at the first failure. The caller drops a cluster database with
 * DropOnCluster.
 */
#include "plugins/modules/smtpqueue/cockroach/testenv.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"

namespace orvo::plugins::modules::smtpqueue::cockroach::testenv {

namespace {

// Reaches the cluster with all of its URL's parameters, not only the five
// that the settings form holds.
class ClusterStore : public cockroachQ {
 public:
  explicit ClusterStore(util::pg::ConnParams p) : params_(std::move(p)) {}

 protected:
  // The argument is ignored in favour of the parameters given at construction, so they have to
  // name the fresh database already.
  util::pg::ConnParams keywords(const pgsql::structs::ConnParams&) const override { return params_; }

 private:
  util::pg::ConnParams params_;
};

Status SaveSettings(const Context& ctx, const util::pg::ConnParams& p) {
  orvotypes::FormParams f{
      {"Host", p.host}, {"Port", std::to_string(p.port)}, {"Db", p.dbname}, {"User", p.user}, {"Pass", p.password},
      {"MaxConn", "4"}, {"MaxQueueItems", "20"}};
  ORVO_TRY(pgsql::tools::SaveSettings(ctx, SdbPluginRoot(), f));
  return Ok();
}

Result<Fresh> Open(const Context& ctx, std::shared_ptr<cockroachQ> store, util::pg::ConnParams params) {
  ORVO_TRY(SaveSettings(ctx, params));
  if (!store->Init(ctx)) return commerr::Fail("Init failed");
  ORVO_TRY(store->Open(ctx));
  return Fresh{std::move(store), std::move(params)};
}

}  // namespace

Result<Fresh> OpenOnFreshDatabase(const Context& ctx, testing::pgtest::Server& srv) {
  auto db = ORVO_TRY(srv.CreateDatabase("crq"));
  return ORVO_TRY(Open(ctx, New(), srv.Params(db)));
}

Result<Fresh> OpenOnCluster(const Context& ctx, const util::pg::ConnParams& cluster) {
  static std::atomic<int> seq{0};
  // Process id and counter keep names apart between concurrent processes and between calls, as in
  // orvo_crq_test_4711_1. Lower-case letters, digits and underscores need no quoting in the SQL
  // below.
  std::string name = fmt::format("orvo_crq_test_{}_{}", ::getpid(), ++seq);
  auto conn = ORVO_TRY(util::pg::Conn::Open(ctx, cluster));
  ORVO_TRY(conn->ExecScript(ctx, "create database " + name));
  auto params = cluster;
  // Only the database name changes in this copy; host, user and the other connection parameters
  // stay those of the cluster.
  params.dbname = name;
  return ORVO_TRY(Open(ctx, std::make_shared<ClusterStore>(params), params));
}

Status DropOnCluster(const util::pg::ConnParams& cluster, const std::string& dbname) {
  auto ctx = Context::Background();
  auto conn = ORVO_TRY(util::pg::Conn::Open(ctx, cluster));
  // Runs over a connection to the cluster's own database, not the one being dropped. A database
  // that is already gone counts as success, and cascade takes its tables along.
  ORVO_TRY(conn->ExecScript(ctx, "drop database if exists " + dbname + " cascade"));
  return Ok();
}

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::testenv
