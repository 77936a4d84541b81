/*
 * Checks the dump's JSON form through tools::ToResponse and FromResponse, and the gRPC service
 * base over a real connection. Sample() builds one record that the first test compares as text and
 * the second decodes back into an equal record. The error cases look at the trace as well as at
 * the failure. The service test starts its own server and needs nothing running beforehand.
 */
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "ctlwire/ctl/ctl.h"
#include "ctlwire/structs/structs.h"
#include "ctlwire/tools/tools.h"

namespace orvo::ctlwire {
namespace {

using structs::Config;
using structs::PluginConfig;

std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

// Sets one store and one list but leaves UserDatabases and SMTPQueue unset, so a single record
// shows both the value and the null forms.
Config Sample() {
  Config c;
  c.ServerVersion = "v1";
  c.General.ServerName = "mx.example";
  c.General.SMTPRetryStrategy = {60, 300};
  c.General.FullallowedHosts = {"10.0.0.1"};
  c.General.CheckWhitelist = true;
  c.SettingsDatabase =
      PluginConfig{.Name = "sdb", .PluginName = "sdb", .Description = "d", .MailDomain = "", .Config = {{"Dir", "/x"}}};
  c.MailStorages = std::vector<PluginConfig>{
      {.Name = "ms", .PluginName = "ms", .Description = "m", .MailDomain = "example.org", .Config = 25}};
  return c;
}

TEST(CtlRecords, JsonIsCompactInMemberOrderWithOmissionsAndNulls) {
  auto r = tools::ToResponse(Sample());
  ASSERT_TRUE(r) << Txt(r.error());
  const std::string& s = r->data();
  EXPECT_EQ(s.find('\n'), std::string::npos);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(s.rfind(R"({"ServerVersion":"v1","ServerEdition":"","General":{"ServerName":"mx.example",)", 0), 0u) << s;
  // The first and last general settings, in member order.
  EXPECT_LT(s.find("\"SMTPListenIP\""), s.find("\"SMTPListenPort\""));
  EXPECT_NE(s.find(R"("RetryBeforeNotify":0,"MigrationMode":false})"), std::string::npos);
  // The settings database has no mail domain: the key is left out.
  EXPECT_NE(s.find(R"("SettingsDb":{"Name":"sdb","PluginName":"sdb","Description":"d","Config":{"Dir":"/x"}})"),
            std::string::npos);
  EXPECT_NE(s.find(R"("MailStorages":[{"Name":"ms","PluginName":"ms","Description":"m","MailDomain":"example.org",)"
                   R"("Config":25}])"),
            std::string::npos);
  EXPECT_NE(s.find(R"("UserDatabases":null,"SMTPQueue":null})"), std::string::npos) << s;
  // One key for each entry of ORVO_CTL_GENERAL_SETTINGS; adding or removing a setting changes the
  // 49.
  EXPECT_EQ(nlohmann::json::parse(s)["General"].size(), 49u);
}

TEST(CtlRecords, RoundTripAndTolerantDecoding) {
  Config in = Sample();
  in.UserDatabases = std::vector<PluginConfig>{};  // an empty list stays a list
  auto r = tools::ToResponse(in);
  ASSERT_TRUE(r);
  Config out;
  ASSERT_TRUE(tools::FromResponse(*r, out));
  // The storage's Config goes in as a signed 25 and is parsed back as an unsigned one; nlohmann
  // compares numbers by value, so the records are still equal.
  EXPECT_EQ(out, in);

  // Missing and unknown members: zero values, no error.
  ctl::Response partial;
  partial.set_data(R"({"ServerVersion":"v2","Unknown":1,"General":{"SMTPMaxClients":7}})");
  Config p;
  ASSERT_TRUE(tools::FromResponse(partial, p));
  EXPECT_EQ(p.ServerVersion, "v2");
  EXPECT_EQ(p.General.SMTPMaxClients, 7);
  EXPECT_FALSE(p.SettingsDatabase);
  EXPECT_FALSE(p.MailStorages);
}

TEST(CtlRecords, DecodingAndEncodingErrorsAreTraced) {
  // The first two fail in Decode while parsing; the other three are valid JSON and fail while the
  // record is read, so both error paths of FromResponse run.
  for (const char* data : {"", "{", "[]", R"({"General":{"SMTPMaxClients":"many"}})", R"({"MailStorages":{}})"}) {
    ctl::Response bad;
    bad.set_data(data);
    Config c;
    auto st = tools::FromResponse(bad, c);
    ASSERT_FALSE(st) << data;
    // One trace entry: the decoder's caller.
    auto* tr = commerr::TracedRec(st.error());
    ASSERT_TRUE(tr) << data;
    ASSERT_EQ(tr->trace.size(), 1u) << st.error().Text();
    EXPECT_NE(tr->trace[0].find("FromResponse"), std::string::npos) << tr->trace[0];
  }
  Config c;
  // Building the JSON value accepts these bytes; the dump in Encode is what throws.
  c.ServerVersion = "\xff\xfe";  // not UTF-8
  auto r = tools::ToResponse(c);
  ASSERT_FALSE(r);
  auto* tr = commerr::TracedRec(r.error());
  ASSERT_TRUE(tr);
  ASSERT_EQ(tr->trace.size(), 1u) << r.error().Text();
  EXPECT_NE(tr->trace[0].find("ToResponse"), std::string::npos) << tr->trace[0];
}

// A service without DumpConfig, on a loopback port, answers status 12.
TEST(CtlService, UnimplementedCallAnswersStatus12) {
  ctl::UnimplementedCTLServer svc;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system pick a free port; gRPC writes it to port during BuildAndStart, so it is
  // read only after that.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_GT(port, 0);
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = ctl::CTL::NewStub(ch);
  grpc::ClientContext cctx;
  // Without a deadline, a server that does not answer would hang the test instead of failing it.
  cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  google::protobuf::Empty req;
  ctl::Response resp;
  auto st = stub->DumpConfig(&cctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method DumpConfig not implemented");
  server->Shutdown();
}

}  // namespace
}  // namespace orvo::ctlwire
