/*
 * Pins the text formats and the store round trip behind premoderation. Two table tests feed relay
 * strings and raw header blocks to the pure functions and compare exact output. The third builds a
 * full Env, adds two records, and looks them up through messages parsed by the queue store, so
 * header parsing, tag recognition and the approver check are exercised together. Its steps share
 * that store: the lookups need both records alive, so the deletions come after them, and the run
 * loses its store only at the end.
 */
#include "mailengine/rules/outgoing_rules/premoderation.h"

#include <gtest/gtest.h>

#include "mailengine/rules/outgoing_rules/testenv_test.h"

namespace orvo::mailengine::rules::outgoing_rules {
namespace {

using testenv::Env;
using testenv::Text;

// Rows with odd separators fix how the parser degrades. "u:p@x@relay:25" has three pieces around
// '@', so the first, "u:p", is taken as host and port: host "u", and port 0 because "p" is no
// number.
TEST(Premoderation, TryGetSmartHost) {
  struct Case {
    std::vector<std::string> values;
    bool some;
    std::string host;
    int64_t port;
    std::string user, pass;
  };
  const Case cases[] = {
      {{}, false, "", 0, "", ""},
      {{""}, false, "", 0, "", ""},
      {{"", "relay:25"}, false, "", 0, "", ""},  // only the first value counts
      {{"relay:587"}, true, "relay", 587, "", ""},
      {{"relay"}, true, "relay", 0, "", ""},
      {{"u:p@relay"}, true, "relay", 0, "u", "p"},
      {{"u:p@relay:2525", "other:1"}, true, "relay", 2525, "u", "p"},
      {{"user@relay"}, true, "relay", 0, "", ""},
      {{"u:p:q@relay:25"}, true, "relay", 25, "", ""},
      {{"a@b@relay:25"}, true, "a", 0, "", ""},
      {{"u:p@x@relay:25"}, true, "u", 0, "", ""},
      {{"relay:abc"}, true, "relay", 0, "", ""},
      {{"relay:25:x"}, true, "relay", 25, "", ""},
  };
  for (const auto& c : cases) {
    // Label for failure messages; an empty list has no first value to print.
    std::string v = c.values.empty() ? "(none)" : c.values[0];
    auto sh = TryGetSmartHost(c.values);
    // Fatal on a mismatch, because the checks below dereference sh.
    ASSERT_EQ(sh.has_value(), c.some) << v;
    if (!sh) continue;
    EXPECT_EQ(sh->Host, c.host) << v;
    EXPECT_EQ(sh->Port, c.port) << v;
    EXPECT_EQ(sh->User, c.user) << v;
    EXPECT_EQ(sh->Pass, c.pass) << v;
  }
}

// Whole header blocks are compared, so field order, line breaks and the absence of a trailing
// break count as much as the values. In "only the field" nothing remains after the removal, and
// the result must start with Subject rather than a line break.
TEST(Premoderation, TransformModeratedMsgHeaders) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"no field", "From: a@d.org\r\nSubject: s", "From: a@d.org\r\nSubject: s"},
      {"empty value: only removed", "X-Orvo-Moderated-Msg-Sender: \r\nFrom: a@d.org\r\nSubject: s",
       "From: a@d.org\r\nSubject: s"},
      {"moderator's copy", "Received: x\r\nX-Orvo-Moderated-Msg-Sender: 17\r\nFrom: a@d.org\r\nSubject: Quarterly report",
       "Received: x\r\nFrom: a@d.org\r\nSubject: Quarterly report [ORVO-MODERATION-ID: 17]"},
      {"folded Subject is unfolded", "X-Orvo-Moderated-Msg-Sender: 17\r\nSubject: Quarterly\r\n report\r\nTo: b@d.org",
       "Subject: Quarterly report [ORVO-MODERATION-ID: 17]\r\nTo: b@d.org"},
      {"only the first Subject", "X-Orvo-Moderated-Msg-Sender: 5\r\nSubject: one\r\nSubject: two",
       "Subject: one [ORVO-MODERATION-ID: 5]\r\nSubject: two"},
      {"moderator's copy without Subject", "X-Orvo-Moderated-Msg-Sender: 17\r\nFrom: a@d.org",
       "From: a@d.org\r\nSubject: [ORVO-MODERATION-ID: 17]"},
      {"only the field", "X-Orvo-Moderated-Msg-Sender: 17", "Subject: [ORVO-MODERATION-ID: 17]"},
      {"approved copy", "From: mod@d.org\r\nSubject: Fwd: Report [ORVO-MODERATION-ID: 17] (ok)\r\n"
                        "X-Orvo-Moderated-Msg-Sender: bob@d.org",
       "From: bob@d.org\r\nSubject: Fwd: Report"},
      {"approved, Subject of the tag alone", "Subject: [ORVO-MODERATION-ID: 17]\r\nFrom: mod@d.org\r\n"
                                             "X-Orvo-Moderated-Msg-Sender: bob@d.org",
       "Subject: \r\nFrom: bob@d.org"},
      {"approved, tag in another case is kept", "Subject: Re [orvo-moderation-id: 17]\r\nFrom: m@d.org\r\n"
                                                "X-Orvo-Moderated-Msg-Sender: bob@d.org",
       "Subject: Re [orvo-moderation-id: 17]\r\nFrom: bob@d.org"},
      {"approved without Subject: From unchanged", "X-Orvo-Moderated-Msg-Sender: bob@d.org\r\nFrom: mod@d.org",
       "From: mod@d.org"},
      {"approved with an empty Subject", "X-Orvo-Moderated-Msg-Sender: bob@d.org\r\nSubject: \r\nFrom: mod@d.org",
       "Subject: \r\nFrom: mod@d.org"},
      // The value written at queueing comes first; the message's own fields go too.
      {"fields of the message itself",
       "X-Orvo-Moderated-Msg-Sender: 17\r\nSubject: s\r\nx-orvo-moderated-msg-sender: evil@x.net\r\n\tcont",
       "Subject: s [ORVO-MODERATION-ID: 17]"},
  };
  for (const auto& c : cases) EXPECT_EQ(TransformModeratedMsgHeaders(c.in), c.want) << c.name;
}

// Follows records from creation through lookup to deletion, for two senders held for different
// moderators.
TEST(Premoderation, RecordsAndTags) {
  Env env;
  auto id = AddModeratedMsgSender(env.ctx, "Bob@D.org", "Mod@D.org");
  ASSERT_TRUE(id) << Text(id.error());
  auto other = AddModeratedMsgSender(env.ctx, "ann@d.org", "mod2@d.org");
  ASSERT_TRUE(other) << Text(other.error());
  EXPECT_NE(*id, *other);
  // Ids are known only at run time, so the table's headers are built from this text.
  const std::string n = std::to_string(*id);

  // The id and sender columns differ in meaning: id is what the tag alone says, sender is what the
  // store confirms. A row with err set therefore has a nonzero id and no sender.
  struct Case {
    std::string header;  // "" for none
    int64_t id;          // the tag's id
    std::string approver;
    std::string sender;  // the record found; "" for none
    bool err = false;
  };
  // Rows with id 0 are ordinary mail and must succeed; rows with a readable id but the wrong
  // approver or no record must fail. "[ORVO-MODERATION-ID:" without the blank after the colon does
  // not match the mark, hence 0.
  const Case cases[] = {
      {"Subject: Report [ORVO-MODERATION-ID: " + n + "]", *id, "mod@d.org", "bob@d.org"},
      {"Subject: Report [orvo-moderation-id: " + n + "]", *id, "MOD@d.org", "bob@d.org"},
      {"subject: Fwd: Re: [Orvo-Moderation-Id: " + std::to_string(*other) + "]", *other, "mod2@d.org", "ann@d.org"},
      {"Subject: [ORVO-MODERATION-ID: " + n + "]", *id, "mod@d.org", "bob@d.org"},  // the tag alone
      {"Subject: Report [ORVO-MODERATION-ID: " + n, *id, "mod@d.org", "bob@d.org"},  // no closing bracket
      {"Subject: Report [ORVO-MODERATION-ID: " + n + "] ok", 0, "mod@d.org", ""},
      {"Subject: Report [ORVO-MODERATION-ID: 0]", 0, "mod@d.org", ""},
      {"Subject: Report [ORVO-MODERATION-ID:" + n + "]", 0, "mod@d.org", ""},
      {"Subject: Report [ORVO-MODERATION-ID: x]", 0, "mod@d.org", ""},
      {"Subject: Report", 0, "mod@d.org", ""},
      {"Subject:", 0, "mod@d.org", ""},
      {"", 0, "mod@d.org", ""},
      {"Subject: Report [ORVO-MODERATION-ID: 12345]", 12345, "mod@d.org", "", true},  // no such record
      // A live tag, but not from the moderator the message is held for.
      {"Subject: Report [ORVO-MODERATION-ID: " + n + "]", *id, "mod2@d.org", "", true},
      {"Subject: Report [ORVO-MODERATION-ID: " + n + "]", *id, "bob@d.org", "", true},
      {"Subject: Report [ORVO-MODERATION-ID: " + n + "]", *id, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " from " + c.approver);
    // The tested line goes first and From follows, so the message still has a header when the row
    // has none.
    auto msg = env.Parse((c.header.empty() ? "" : c.header + "\r\n") + "From: a@d.org\r\n\r\nbody\r\n");
    ASSERT_TRUE(msg);
    // Checked before the lookup, as the id comes from the Subject alone and is the same whoever
    // the approver is.
    EXPECT_EQ(ModerationTagId(msg->GetHeader()), c.id);
    auto r = TryGetModeratedMsgSender(env.ctx, msg->GetHeader(), c.approver);
    // Both sides are booleans: a row passes when failure and expectation agree. The error text is
    // read only if there is an error.
    ASSERT_EQ(!r, c.err) << (r ? "" : Text(r.error()));
    if (!r) {
      EXPECT_TRUE(commerr::IsTracedError(r.error()));
      // The id must appear in the error so that a refused approval can be matched to its tag.
      EXPECT_NE(r.error().Text().find(std::to_string(c.id)), std::string::npos) << Text(r.error());
      continue;
    }
    // Success without a sender means no usable tag, and then Id must be 0 as well.
    EXPECT_EQ(r->Id, c.sender.empty() ? 0 : c.id);
    EXPECT_EQ(r->Sender, c.sender);
  }
  // A null header counts as a message without a tag: success with an empty record, not an error.
  EXPECT_TRUE(TryGetModeratedMsgSender(env.ctx, nullptr, "mod@d.org"));
  EXPECT_EQ(ModerationTagId(nullptr), 0);

  ASSERT_TRUE(DeleteModeratedMsgSender(env.ctx, *id));
  ASSERT_TRUE(DeleteModeratedMsgSender(env.ctx, *id));  // no record: no error
  // The tag is still well formed, so this failure comes from the missing record and not from
  // parsing.
  auto gone = TryGetModeratedMsgSender(
      env.ctx, env.Parse("Subject: x [ORVO-MODERATION-ID: " + n + "]\r\n\r\nb")->GetHeader(), "mod@d.org");
  EXPECT_FALSE(gone);
  // The other record must survive the deletion, which shows that it removes by id and not by more.
  auto kept = TryGetModeratedMsgSender(
      env.ctx, env.Parse("Subject: x [ORVO-MODERATION-ID: " + std::to_string(*other) + "]\r\n\r\nb")->GetHeader(),
      "mod2@d.org");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Sender, "ann@d.org");

  // Without a queue store in the run every store call fails.
  env.cv->Queue = nullptr;
  // The context reads the same values object as env.cv, so clearing Queue there is enough to make
  // these calls fail.
  EXPECT_FALSE(AddModeratedMsgSender(env.ctx, "bob@d.org", "mod@d.org"));
  EXPECT_FALSE(DeleteModeratedMsgSender(env.ctx, 1));
  // Puts the store back before Env goes away; the destructor closes it through env.queue, not
  // through this pointer.
  env.cv->Queue = env.queue;
}

}  // namespace
}  // namespace orvo::mailengine::rules::outgoing_rules
