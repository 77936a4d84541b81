/*
 * Runs the SQL store's named actions against a PostgreSQL server and checks both what they answer
 * and what they leave in the tables. The fixture makes a database, saves the connection settings
 * for it and opens a store on them. Tests then call actions through Do and read the outcome over
 * separate admin connections, so only committed rows count. Test and store share one settings
 * environment, which lets a test change a limit or inject a read failure and see the next action
 * react. The settings have to be saved before the store opens, and the store must be the
 * environment's queue before AddToQueue runs.
 */
#include "plugins/modules/smtpqueue/pgsql/actions/actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "pagekit/elements/elements.h"
#include "plugins/modules/smtpqueue/pgsql/pgsql.h"
#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "testing/memsettings/env.h"
#include "testing/pgtest/pgtest.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::actions {
namespace {

using orvotypes::DoArgs;
using orvotypes::QueueMessage;
using testing::memsettings::SettingsEnv;
using testing::pgtest::Server;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A body with CRLF lines, a NUL and bytes above 0x7f: stored byte for byte.
const std::string kBody = std::string("Subject: hi\r\n\r\nline one\r\nbin ") + '\0' + "\xff\xfe end\r\n";

// Gives each test its own store, opened on a database made for that test, so absolute row counts
// such as 0 or 3 can be expected.
class PgQueueActions : public ::testing::Test {
 protected:
  // The order matters: the database name goes into Form, the saved form is what the store opens
  // with, and only an opened store is handed to the environment as its queue.
  void SetUp() override {
    ORVO_PGTEST_SERVER(srv);
    srv_ = srv;
    auto db = srv->CreateDatabase("qact");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    ASSERT_TRUE(tools::SaveSettings(env_.ctx, SdbPluginRoot(), Form()));
    store_ = New();
    ASSERT_TRUE(store_->Init(env_.ctx));
    ASSERT_TRUE(store_->Open(env_.ctx));
    env_.cv->Queue = store_;
  }
  // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, so store_ may still be
  // null here.
  void TearDown() override {
    if (store_) (void)store_->Close(env_.ctx);
  }
  // The settings form as texts, numbers included. ConfigHostAndCheckBlock expects the same values
  // back as integers, and the check test edits copies of it.
  orvotypes::FormParams Form() const {
    return {{"Host", srv_->Host()}, {"Port", std::to_string(srv_->Port())}, {"Db", db_}, {"User", Server::kUser},
            {"Pass", Server::kPassword}, {"MaxConn", "4"}, {"MaxQueueItems", "20"}};
  }
  Result<std::any> Do(const std::string& cmd, const DoArgs& args = {}) { return store_->Do(env_.ctx, cmd, args); }
  // Opens a new connection for each call instead of borrowing the store's pool. It therefore works
  // whatever state the pool is in and sees no uncommitted writes of the store.
  Result<util::pg::Rows> Admin(const std::string& sql) {
    auto c = ORVO_TRY(util::pg::Conn::Open(Context::Background(), srv_->AdminParams(db_)));
    return ORVO_TRY(c->Query(Context::Background(), sql));
  }
  // The table name is pasted into the SQL, so pass literals only. A failed query isn't reported
  // here, as the result is dereferenced directly.
  int64_t Count(const std::string& table) { return *Admin("select count(*) from " + table)->Int(0, 0); }
  // Each call makes a new reader over kBody, so reading one message to its end doesn't move
  // another's position. With listedAt empty, no blocklist line is expected in the stored data.
  std::shared_ptr<QueueMessage> Message(std::vector<std::string> listedAt = {}) {
    auto m = std::make_shared<QueueMessage>();
    m->ReaderWriter = helpers::NewBytesReaderWriter(env_.ctx, kBody);
    m->IP = "192.0.2.7";
    m->Helo = "client.example";
    m->SenderEmail = "alice@example.com";
    m->TLS = true;
    m->ID = "0123456789abcdef0123456789abcdef@mx.example.org";
    m->ListedAt = std::move(listedAt);
    return m;
  }
  // Every item as "rcpt|message_id|helo|ip|tls|sender|nodeid|retries|data", in recipient order.
  std::vector<std::string> Items() {
    // The inner join leaves out an item that has no payload, so a lost payload shows up as a
    // missing entry. Ordering by recipient lets tests compare by index with a sorted recipient
    // list.
    auto r = Admin(
        "select rcpt_email || '|' || message_id || '|' || helo || '|' || ip || '|' || tls::text || '|' ||"
        " sender_email || '|' || nodeid || '|' || retry_count::text || '|' || encode(data, 'escape')"
        " from smtp_queue join message_payload on smtp_queue_id = id order by rcpt_email");
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> out;
    for (int i = 0; r && i < r->Count(); ++i) out.emplace_back(r->Text(i, 0));
    return out;
  }
  std::string Stored(const std::string& id) {
    auto r = Admin("select encode(data, 'hex') from message_payload where smtp_queue_id = '" + id + "'");
    if (!r || r->Count() != 1) return "<none>";
    std::string hex(r->Text(0, 0)), out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }

  Server* srv_ = nullptr;
  std::string db_;
  SettingsEnv env_;
  std::shared_ptr<pgsqlQ> store_;
};

// Used with regex_match, which must cover the whole string: 32 lowercase hex digits with nothing
// before or after them.
const std::regex kItemId("[0-9a-f]{32}");

// The stored message is the header, the blocklist line when listed, and the
// whole message, even when its reader was read to the end before.
TEST_F(PgQueueActions, AddMessageForRcptStoresTheExactLayout) {
  // Holds a folded line (CRLF and a tab) and ends in a field with an empty value, two places where
  // a store that reformatted headers would change the bytes.
  const std::string header = "Received: from [192.0.2.7]\r\n\tfor b@x.org\r\nX-Orvo-Smart-Host: \r\n";
  struct Case {
    std::vector<std::string> listedAt;
    std::string between;
  } cases[] = {{{}, ""}, {{"a"}, "X-Blacklisted-At: a\r\n"}, {{"a", "b"}, "X-Blacklisted-At: a, b\r\n"}};
  // Collects the ids over the three cases; insert reports false on a repeat, so the same message
  // stored again has to get a new id.
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.between);
    auto m = Message(c.listedAt);
    ASSERT_TRUE(m->ReaderWriter->ReadAll());  // at the end now
    // Taken from the database's clock, in whole seconds. Both last_try_time and recv_time of the
    // new item must lie within five seconds of it.
    const auto before = *Admin("select extract(epoch from now())::bigint")->Int(0, 0);
    auto r = Do("add_message_for_rcpt", {{"rcpt", std::string("b@x.org")}, {"header", Bytes(header)}, {"message", m}});
    ASSERT_TRUE(r) << r.error().Text();
    const auto* id = std::any_cast<std::string>(&*r);
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(std::regex_match(*id, kItemId)) << *id;
    EXPECT_TRUE(ids.insert(*id).second);
    EXPECT_EQ(Stored(*id), header + c.between + kBody);
    auto row = Admin("select message_id, helo, ip, tls::text, sender_email, rcpt_email, nodeid, retry_count,"
                     " last_try_time, recv_time from smtp_queue where id = '" + *id + "'");
    ASSERT_TRUE(row && row->Count() == 1);
    std::vector<std::string> cols;
    // Columns 0 to 7 are compared as text, where the empty nodeid and the retry count "0" show
    // that a new item belongs to no node and hasn't been tried. Columns 8 and 9 are times and get
    // the tolerance check below.
    for (int i = 0; i < 8; ++i) cols.emplace_back(row->Text(0, i));
    EXPECT_EQ(cols, (std::vector<std::string>{m->ID, "client.example", "192.0.2.7", "true", "alice@example.com",
                                              "b@x.org", "", "0"}));
    for (int col : {8, 9}) EXPECT_LE(std::abs(*row->Int(0, col) - before), 5) << col;
  }
}

// Wrong or missing arguments store nothing.
TEST_F(PgQueueActions, AddMessageRefusesBadArguments) {
  const auto header = Bytes("Received: x\r\n");
  auto m = Message();
  // Builds a new argument map for each case, so what one case spoils doesn't carry over to the
  // next. The message behind the pointer is shared, which is why the bad messages are separate
  // objects.
  auto good = [&] { return DoArgs{{"rcpt", std::string("b@x.org")}, {"header", header}, {"message", m}}; };
  auto crlf = Message();
  crlf->Helo = "evil\r\nX-Injected: 1";
  // A lone LF, without CR, has to be refused as well. The zone is written into the
  // X-Blacklisted-At line, where a line break would start a further header line.
  auto listed = Message({"zone\nX-Injected: 1"});
  auto noBody = Message();
  noBody->ReaderWriter = nullptr;
  // Each case spoils one argument of an otherwise good call. The type cases rely on std::any
  // matching exact types: a C string isn't a std::string, and a QueueMessage isn't a shared_ptr to
  // one.
  struct Case {
    const char* name;
    std::function<void(DoArgs&)> spoil;
  } cases[] = {
      {"header as a string", [](DoArgs& a) { a["header"] = std::string("Received: x\r\n"); }},
      {"no header", [](DoArgs& a) { a.erase("header"); }},
      {"no rcpt", [](DoArgs& a) { a.erase("rcpt"); }},
      {"rcpt as a C string", [](DoArgs& a) { a["rcpt"] = "b@x.org"; }},
      {"no message", [](DoArgs& a) { a.erase("message"); }},
      {"message by value", [&](DoArgs& a) { a["message"] = *m; }},
      {"null message", [](DoArgs& a) { a["message"] = std::shared_ptr<QueueMessage>(); }},
      {"message without body", [&](DoArgs& a) { a["message"] = noBody; }},
      {"line break in the rcpt", [](DoArgs& a) { a["rcpt"] = std::string("b@x.org\r\nX-Injected: 1"); }},
      {"line break in the helo", [&](DoArgs& a) { a["message"] = crlf; }},
      {"line break in a blocklist zone", [&](DoArgs& a) { a["message"] = listed; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = good();
    c.spoil(args);
    auto r = Do("add_message_for_rcpt", args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidArgument())) << r.error().Text();
  }
  // Headers pair with recipients by index, so two recipients with one header leave the second
  // without a header, and the whole call is refused.
  auto mismatch = Do("add_message_for_rcpts", {{"rcpts", std::vector<std::string>{"b@x.org", "c@x.org"}},
                                               {"headers", std::vector<std::vector<uint8_t>>{header}},
                                               {"message", m}});
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(commerr::Is(mismatch.error(), ErrInvalidArgument()));
  // Checked once after all the refusals, as a single stored row from one of them would show here.
  EXPECT_EQ(Count("smtp_queue"), 0);
  EXPECT_EQ(Count("message_payload"), 0);
  // The unspoiled arguments do store an item, which proves that the refusals above came from the
  // spoiled argument and not from the common ones.
  ASSERT_TRUE(Do("add_message_for_rcpt", good()));
  EXPECT_EQ(Count("smtp_queue"), 1);
}

// AddToQueue over this store: one item and one full copy per recipient, all
// in one write; a copy the database refuses leaves none of them queued.
TEST_F(PgQueueActions, AddToQueueStoresAllRecipientsOrNone) {
  // AddToQueue takes the server name from the settings; the expected headers below are built with
  // the same name.
  ASSERT_TRUE(env_.db->SetString(env_.ctx, "ServerName", "mx.example.org"));
  const std::vector<std::string> rcpts = {"b@x.org", "c@y.org", "d@z.org"};
  auto m = Message({"zen.example"});
  m->Recipients = rcpts;
  ASSERT_TRUE(orvofuncs::AddToQueue(env_.ctx, m, "", ""));
  auto items = Items();
  ASSERT_EQ(items.size(), 3u);
  std::smatch date;
  // The date is chosen inside AddToQueue, so it's picked out of the first stored item and used to
  // build the expected headers. This also requires the three copies to carry the same date.
  ASSERT_TRUE(std::regex_search(items[0], date, std::regex(R"(\w{3}, \d\d \w{3} \d{4} [\d:]{8} [+-]\d{4})")));
  for (size_t i = 0; i < rcpts.size(); ++i) {
    std::string header = orvofuncs::QueueHeader(*m, "mx.example.org", rcpts[i], date.str(), "", "");
    // encode(.., 'escape') shows the NUL as \000 and the high bytes octal.
    std::string body = "Subject: hi\r\n\r\nline one\r\nbin \\000\\377\\376 end\r\n";
    // The two bars in a row enclose the empty nodeid, and the 0 after them is the retry count.
    EXPECT_EQ(items[i], rcpts[i] + "|" + m->ID + "|client.example|192.0.2.7|true|alice@example.com||0|" + header +
                            "X-Blacklisted-At: zen.example\r\n" + body);
  }

  // The database refuses the third recipient: nothing of the message stays.
  ASSERT_TRUE(srv_->AdminExec(db_, R"(
      create function refuse_rcpt() returns trigger language plpgsql as $$
      begin
        if new.rcpt_email = 'bad@z.org' then raise exception 'recipient refused'; end if;
        return new;
      end $$;
      create trigger refuse_rcpt before insert on smtp_queue for each row execute function refuse_rcpt();)"));
  // The second message has its own ID, so its rows can be counted apart. The refused recipient
  // comes last: a store that committed copy by copy would leave the first two behind.
  auto m2 = Message();
  m2->ID = "fedcba9876543210fedcba9876543210@mx.example.org";
  m2->Recipients = {"e@x.org", "f@y.org", "bad@z.org"};
  auto st = orvofuncs::AddToQueue(env_.ctx, m2, "", "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("recipient refused"), std::string::npos) << st.error().Text();
  // Still the three items of the first message. Payloads are counted too, since a payload left
  // without its item would not appear in Items.
  EXPECT_EQ(Count("smtp_queue"), 3);
  EXPECT_EQ(Count("message_payload"), 3);
  EXPECT_EQ(*Admin("select count(*) from smtp_queue where message_id = '" + m2->ID + "'")->Int(0, 0), 0);
}

// The two headers differ, so swapped copies would be noticed: id i must lead to header i in the
// payload and to recipient i in the queue row.
TEST_F(PgQueueActions, AddMessageForRcptsAnswersTheIdsInOrder) {
  const std::vector<std::string> rcpts = {"b@x.org", "c@y.org"};
  std::vector<std::vector<uint8_t>> headers = {Bytes("H: 1\r\n"), Bytes("H: 2\r\n")};
  auto r = Do("add_message_for_rcpts", {{"rcpts", rcpts}, {"headers", headers}, {"message", Message()}});
  ASSERT_TRUE(r) << r.error().Text();
  auto* ids = std::any_cast<std::vector<std::string>>(&*r);
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(ids->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::regex_match((*ids)[i], kItemId));
    EXPECT_EQ(Stored((*ids)[i]), std::string(headers[i].begin(), headers[i].end()) + kBody);
    EXPECT_EQ(Admin("select rcpt_email from smtp_queue where id = '" + (*ids)[i] + "'")->Text(0, 0), rcpts[i]);
  }
  // Empty lists of equal length are valid: the action succeeds with an empty id list and adds
  // nothing to the two items already stored.
  auto none = Do("add_message_for_rcpts", {{"rcpts", std::vector<std::string>{}},
                                           {"headers", std::vector<std::vector<uint8_t>>{}},
                                           {"message", Message()}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::any_cast<std::vector<std::string>>(*none).empty());
  EXPECT_EQ(Count("smtp_queue"), 2);
}

TEST_F(PgQueueActions, ConfigHostAndCheckBlock) {
  auto cfg = Do("get_config");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const auto& p = std::any_cast<const structs::ConnParams&>(*cfg);
  // Pass is empty although the saved form has a password: get_config must not give it out. The 4
  // and 20 are MaxConn and MaxQueueItems from Form, now integers.
  EXPECT_EQ(p, (structs::ConnParams{srv_->Host(), srv_->Port(), db_, Server::kUser, "", 4, 20}));
  auto host = Do("get_host");
  ASSERT_TRUE(host);
  EXPECT_EQ(std::any_cast<std::string>(*host), srv_->Host());

  auto block = Do("get_check_block");
  ASSERT_TRUE(block);
  auto* els = std::any_cast<pagekit::elements::Els>(&*block);
  ASSERT_NE(els, nullptr);
  // The console's check row, posting the form to the queue's check.
  ASSERT_EQ(els->size(), 1u);
  EXPECT_EQ(pagekit::elements::Render((*els)[0]),
            pagekit::elements::Render(pagekit::elements::CheckButtonRow("Проверить доступность", "smtp_queue_check")[0]));

  // A failing settings read is the action's failure.
  env_.db->FailRead(SdbPluginRoot() + "|Host");
  // One FailRead call serves both commands, because the injected failure stays in force after the
  // first read that meets it. It's set last so that the earlier reads succeed.
  for (const char* cmd : {"get_config", "get_host"}) {
    auto r = Do(cmd);
    ASSERT_FALSE(r) << cmd;
    EXPECT_TRUE(commerr::Is(r.error(), testing::memsettings::ErrInjected())) << cmd;
  }
}

// Runs the check with altered copies of the form. The failures come first, then one working probe,
// then the rules for an empty password.
TEST_F(PgQueueActions, CheckProbesTheFormsDatabase) {
  auto args = [&](orvotypes::FormParams f) {
    DoArgs a;
    for (auto& [k, v] : f) a[k] = v;
    return a;
  };
  // foo_bar is the table the probe creates and drops; a count of 0 after a successful check means
  // that it has been dropped again.
  auto tables = [&] { return *Admin("select count(*) from pg_tables where tablename = 'foo_bar'")->Int(0, 0); };
  auto form = Form();
  // The check doesn't need MaxQueueItems, so it's left out, and each name in the list below is
  // then required on its own.
  form.erase("MaxQueueItems");

  for (const char* missing : {"User", "Pass", "Host", "Port", "Db", "MaxConn"}) {
    auto f = form;
    f.erase(missing);
    auto r = Do("check", args(f));
    ASSERT_FALSE(r) << missing;
    EXPECT_TRUE(commerr::Is(r.error(), ErrParamNotSet())) << missing;
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), "global plugin parameter not set");
  }
  auto f = form;
  // A value that is present but not a number gives a different error from a missing one: it names
  // the field and quotes the text.
  f["MaxConn"] = "x";
  auto bad = Do("check", args(f));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("MaxConn: invalid integer \"x\""), std::string::npos) << bad.error().Text();

  f = form;
  f["Pass"] = "wrong pass";
  auto wrong = Do("check", args(f));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("password authentication failed"), std::string::npos) << wrong.error().Text();
  // The error passes on the server's reason but must not contain the password that was tried.
  EXPECT_EQ(wrong.error().Text().find("wrong pass"), std::string::npos);

  f = form;
  f["Port"] = "x";
  EXPECT_FALSE(Do("check", args(f)));

  f = form;
  // With one connection allowed, the probe has to create and drop its table without needing a
  // second one at the same time.
  f["MaxConn"] = "1";
  ASSERT_TRUE(Do("check", args(f)));
  EXPECT_EQ(tables(), 0);

  // The form comes back without the password: the stored one serves the
  // stored database, and no other.
  f["Pass"] = "";
  EXPECT_TRUE(Do("check", args(f)));
  // PostgreSQL sets up the "postgres" database by default, and the server and user are unchanged.
  // The check must still fail, as the stored password may be used for the stored database only.
  f["Db"] = "postgres";
  EXPECT_FALSE(Do("check", args(f)));
}

TEST_F(PgQueueActions, ModeratedMessages) {
  using Clock = std::chrono::system_clock;
  // The id is the creation time in nanoseconds, so readings of the same system clock before and
  // after the call must enclose it.
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  auto added = Do("add_moderated_msg", {{"sender", std::string("alice@example.com")}});
  ASSERT_TRUE(added) << added.error().Text();
  const int64_t id = std::any_cast<int64_t>(*added);
  const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  EXPECT_GE(id, before);
  EXPECT_LE(id, after);
  auto got = Do("get_moderated_msg", {{"id", id}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::any_cast<std::string>(*got), "alice@example.com");

  ASSERT_TRUE(Do("delete_moderated_msg", {{"id", id}}));
  // A missing record is reported as ErrNoRows rather than as an empty sender, so callers can tell
  // the two apart.
  auto gone = Do("get_moderated_msg", {{"id", id}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(commerr::Is(gone.error(), util::pg::ErrNoRows())) << gone.error().Text();
  EXPECT_TRUE(Do("delete_moderated_msg", {{"id", id}}));  // deleting it again succeeds

  // The ids 7 and 7u would fit the range but have the wrong type: std::any holds an int or an
  // unsigned, and the action accepts only int64_t. Callers must pass the exact type.
  struct Case {
    const char* cmd;
    DoArgs args;
  } cases[] = {
      {"add_moderated_msg", {}},
      {"add_moderated_msg", {{"sender", 7}}},
      {"get_moderated_msg", {}},
      {"get_moderated_msg", {{"id", 7}}},  // an int, not a 64-bit integer
      {"get_moderated_msg", {{"id", std::string("7")}}},
      {"delete_moderated_msg", {{"id", 7u}}},
  };
  for (const auto& c : cases) {
    auto r = Do(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidArgument())) << c.cmd << ": " << r.error().Text();
  }
  // The one valid record was deleted above, so 0 also shows that the refused add calls stored
  // nothing.
  EXPECT_EQ(Count("moderated_messages"), 0);
}

// A mark outlives every delivery that may still run: the send time-out and
// the time limit of a queue pass, whichever is longer, plus a margin.
TEST_F(PgQueueActions, FinishProcessDropsOnlyMarksNoDeliveryCanHold) {
  // Zeros stand for the defaults of 120 s and 15 min. The longer is 900 s, so with the margin of
  // 60 the mark lives 960 s.
  EXPECT_EQ(MarkLifetime(0, 0), 15 * 60 + kMarkMargin);
  EXPECT_EQ(MarkLifetime(120, 15), 15 * 60 + kMarkMargin);
  EXPECT_EQ(MarkLifetime(3600, 15), 3600 + kMarkMargin);
  // Here the two limits tie: 60 s and 1 min give 60, plus the margin 120.
  EXPECT_EQ(MarkLifetime(60, 1), 60 + kMarkMargin);

  // Joins the remaining ids in sorted order, each followed by a space, so a whole table state can
  // be compared as one string. trim removes blank padding from the ids.
  auto marks = [&] {
    std::string out;
    auto r = Admin("select trim(message_id) from in_progress order by 1");
    for (int i = 0; r && i < r->Count(); ++i) out += std::string(r->Text(i, 0)) + " ";
    return out;
  };
  // Refills the table with marks aged 100, 130 and 2000 s by the database's clock. An ASSERT
  // inside a lambda leaves only the lambda, so the test itself goes on after a failure here.
  auto reset = [&] {
    ASSERT_TRUE(srv_->AdminExec(db_, "delete from in_progress; insert into in_progress (message_id, created_at)"
                                     " select v, extract(epoch from now())::bigint - age from (values"
                                     " ('a100', 100), ('b130', 130), ('c2000', 2000)) t(v, age)"));
  };
  // The order of the cases matters: settings persist between them, and -1 leaves a setting as it
  // is, so the unset defaults can only be tried first. The lifetimes are 960, 960, 120 and 3060 s.
  // At 120 s the mark aged 100 stays and the one aged 130 goes; at 3060 s even the one aged 2000
  // stays.
  struct Case {
    const char* name;
    int64_t sendTimeout, jobTtlMinutes;  // -1: not stored
    std::string left;
  } cases[] = {
      {"defaults", -1, -1, "a100 b130 "},
      {"a send time-out of 120 s, the pass limit by default", 120, -1, "a100 b130 "},
      {"both limits small", 60, 1, "a100 "},
      {"a long send time-out", 3000, 1, "a100 b130 c2000 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.sendTimeout >= 0) {
      ASSERT_TRUE(env_.db->SetInt(env_.ctx, "QueueSendTimeoutSec", c.sendTimeout));
    }
    if (c.jobTtlMinutes >= 0) {
      ASSERT_TRUE(env_.db->SetInt(env_.ctx, "QueueJobTtlMinutes", c.jobTtlMinutes));
    }
    ASSERT_TRUE(Do("finish_process"));
    EXPECT_EQ(marks(), c.left);
  }

  // A mark another transaction holds is skipped, without waiting for it.
  ASSERT_TRUE(env_.db->SetInt(env_.ctx, "QueueSendTimeoutSec", 60));
  // Back to a lifetime of 120 s, so both b130 and c2000 are due for removal before one of them is
  // locked.
  ASSERT_TRUE(env_.db->SetInt(env_.ctx, "QueueJobTtlMinutes", 1));
  reset();
  auto holder = util::pg::Conn::Open(Context::Background(), srv_->AdminParams(db_));
  ASSERT_TRUE(holder);
  // The script leaves its transaction open, so the row lock on c2000 lasts until the rollback
  // below.
  ASSERT_TRUE((*holder)->ExecScript(Context::Background(),
                                    "begin; select * from in_progress where message_id = 'c2000' for update"));
  // Bounds the call, so an action that waited for the lock would fail after 20 seconds instead of
  // hanging the test.
  auto [ctx, cancel] = WithTimeout(env_.ctx, std::chrono::seconds(20));
  auto r = store_->Do(ctx, "finish_process", {});
  cancel();
  ASSERT_TRUE(r) << r.error().Text();
  // b130 is gone, while c2000 is past its lifetime but locked and therefore stays. The plain
  // select in marks() isn't blocked by the row lock.
  EXPECT_EQ(marks(), "a100 c2000 ");
  ASSERT_TRUE((*holder)->ExecScript(Context::Background(), "rollback"));

  // A failing settings read is the action's failure.
  env_.db->FailRead("QueueSendTimeoutSec");
  // Without the send time-out the lifetime can't be worked out, so the action must fail and not
  // fall back on the default.
  auto failed = Do("finish_process");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(commerr::Is(failed.error(), testing::memsettings::ErrInjected()));
}

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::pgsql::actions
