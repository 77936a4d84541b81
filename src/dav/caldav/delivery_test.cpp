// Tests of mail to the calendar-sender address through the queue pass: the reply reaches the calendar store, no mailbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "mailengine/queue/queue_testenv.h"
#include "mailengine/rules/incoming.h"
#include "plugins/actions/mailstorage/calendar_replies.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::dav::caldav::test {
namespace {

using mailengine::queue::testenv::QueueEnv;
using orvotypes::CalendarAttendee;

// The maildir storage of d.org with calendar features: the attendees of
// each event UID, organized by bob@d.org, in memory.
struct CalendarMaildir : plugins::modules::mailstorage::maildir::MaildirStorage {
  // The keys are event UIDs. This map is the whole calendar state of the tests: the delivery
  // changes it through Do, and CalEnv seeds it and reads it back directly.
  std::map<std::string, std::vector<CalendarAttendee>> events;
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override {
    if (cmd == "supports_cals_features") return std::any(true);
    if (cmd == "cals_get_attendees") {
      // The comparison is exact, so the organizer has to arrive as the bare address, without the
      // "mailto:" that Reply writes. Any other organizer gets an empty list, not an error.
      if (std::any_cast<std::string>(args.at("organizer")) != "bob@d.org")
        return std::any(std::vector<CalendarAttendee>{});
      // The any holds a copy of the list, so a status can change only through
      // cals_update_attendee. A UID not seeded, such as "ev-2", gets an empty list, because
      // operator[] creates the entry.
      return std::any(events[std::any_cast<std::string>(args.at("object_uid"))]);
    }
    if (cmd == "cals_update_attendee") {
      // any_cast matches the exact type: the argument must hold a pointer to const
      // CalendarAttendee, and anything else throws std::bad_any_cast.
      const auto* a = std::any_cast<const CalendarAttendee*>(args.at("attendee"));
      // Only Partstat is copied, into the rows with exactly this address. An attendee who is not
      // in the list changes nothing, and the command still succeeds.
      for (auto& row : events[std::any_cast<std::string>(args.at("object_uid"))])
        if (row.Attendee == a->Attendee) row.Partstat = a->Partstat;
      return std::any();
    }
    // All other commands reach the real maildir storage, so a message delivered to a mailbox by
    // mistake would leave a file for StoredAnywhere to count.
    return MaildirStorage::Do(ctx, cmd, args);
  }
};

// A queue environment whose plugin pool holds the calendar storage, seeded with one event. The
// tests build a new one for each case, so every case starts with ext's status at NEEDS-ACTION.
struct CalEnv : QueueEnv {
  // Shared with the plugin pool: the test keeps its own handle, so Status() sees the very map that
  // the delivery updates.
  std::shared_ptr<CalendarMaildir> storage = std::make_shared<CalendarMaildir>();
  CalEnv() {
    auto pool = std::dynamic_pointer_cast<types::PluginPool>(cv->Plugins);
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage, storage));
    storage->events["ev-1"] = {{"bob@d.org", "ACCEPTED"}, {"ext@remote.test", "NEEDS-ACTION"}};
  }
  std::string Status() { return storage->events["ev-1"][1].Partstat; }
  // Whether any mailbox directory of d.org holds a message.
  size_t StoredAnywhere() {
    size_t n = 0;
    const auto root = std::filesystem::path(tmp.path()) / "mail";
    // Iterating over a directory that does not exist would throw; no mail directory simply means
    // that nothing was stored.
    if (!std::filesystem::exists(root)) return 0;
    // Only files directly inside a "new" or "cur" directory count, as a maildir keeps its
    // delivered messages there. Other files of the storage are passed over.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file() && (e.path().parent_path().filename() == "new" || e.path().parent_path().filename() == "cur"))
        ++n;
    return n;
  }
};

// Organizer and attendee are fixed to match the seeded event, so only the status and the UID vary.
// With the default UID the reply fits "ev-1"; with "ev-2" it names an event the store does not
// have.
std::string Reply(const std::string& partstat, const std::string& uid = "ev-1") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nORGANIZER:mailto:bob@d.org\r\nATTENDEE;PARTSTAT=" + partstat +
         ":mailto:ext@remote.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A message whose whole body is of the type, in the transfer encoding (none when empty).
std::string Whole(const std::string& type, const std::string& encoding, const std::string& body) {
  std::string m = "From: ext@remote.test\r\nTo: calendars@d.org\r\nSubject: Accepted\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: " + type + "\r\n";
  if (!encoding.empty()) m += "Content-Transfer-Encoding: " + encoding + "\r\n";
  // The added CRLF is the empty line that ends the header. The body goes in as it is, so the
  // caller must already have encoded it to match the encoding argument.
  return m + "\r\n" + body;
}

// One part of a multipart/mixed message, its content in base64.
std::string Part(const std::string& type, const std::string& filename, const std::string& content) {
  std::string p = "--b1\r\nContent-Type: " + type + "\r\n";
  // Without a filename there is no Content-Disposition at all, which gives the inline part that
  // the "inline in a mixed message" case needs.
  if (!filename.empty()) p += "Content-Disposition: attachment; filename=\"" + filename + "\"\r\n";
  return p + "Content-Transfer-Encoding: base64\r\n\r\n" + helpers::Base64Encode(content) + "\r\n";
}

// A multipart/mixed message of the parts; fields: header lines before the others.
std::string Mail(const std::vector<std::string>& parts, const std::string& fields = "") {
  // The given fields go in front unchanged, so each must end in its own CRLF. The boundary is
  // always b1, which is why the nested multipart in the cases uses b2.
  std::string m = fields + "From: ext@remote.test\r\nTo: calendars@d.org\r\nSubject: Accepted\r\n"
                           "Message-ID: <r1@remote.test>\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=b1\r\n\r\n";
  for (const auto& p : parts) m += p;
  return m + "--b1--\r\n";
}

// Each case queues one message and runs one pass, then checks four things: ext's status, an empty
// queue, no file in a mailbox, and the journal line. An ignored reply leaves the queue just as an
// applied one does; only the status and the journal tell them apart.
TEST(CalendarAddressDelivery, ReplyReachesTheCalendarStoreNotAMailbox) {
  struct Case {
    std::string name;
    std::string mail;
    std::string status;  // ext's status afterwards
    std::string why;     // why nothing was applied; empty when his status changed
  };
  // The reply in Latin-1 with its name in it, in quoted-printable: "=" is
  // written "=3D", a long line is broken softly.
  const std::string latin1 =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:ev-1\r\nORGANIZER:mailto:bob@d.org\r\n"
      "ATTENDEE;CN=Jos=E9 M=FCller;PARTSTAT=3DTENTATIVE:mailto:ext=\r\n@remote.test\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  std::string utf16 = "\xFF\xFE";  // little-endian, with its byte-order mark
  // The reply is plain ASCII, so a zero byte after each character makes it little-endian UTF-16:
  // 'B' becomes 42 00. The braces build a two-character string, which keeps the NUL.
  for (char c : Reply("ACCEPTED")) utf16 += std::string{c, '\0'};
  // A case that expects NEEDS-ACTION expects the seeded status to be untouched. Where two
  // calendars are attached they carry different answers, DECLINED then ACCEPTED, so the final
  // status shows which one was applied. The Latin-1 text is also sent once without a charset, and
  // its non-UTF-8 name must not stop the reply from being read.
  const Case cases[] = {
      {"text/calendar reply attached", Mail({Part("text/plain", "", "Yes."),
                                             Part("text/calendar; method=REPLY", "reply.ics", Reply("ACCEPTED"))}),
       "ACCEPTED", ""},
      {"name in capitals, nested in an alternative",
       Mail({"--b1\r\nContent-Type: multipart/alternative; boundary=b2\r\n\r\n--b2\r\nContent-Type: text/plain\r\n\r\n"
             "Yes.\r\n--b2\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
             "filename=\"Invite.ICS\"\r\n\r\n" + Reply("TENTATIVE") + "\r\n--b2--\r\n"}),
       "TENTATIVE", ""},
      {"application/ics under another name", Mail({Part("application/ics", "x.dat", Reply("DECLINED"))}), "DECLINED",
       ""},
      {"only the first of two", Mail({Part("text/calendar", "a.ics", Reply("DECLINED")),
                                      Part("text/calendar", "b.ics", Reply("ACCEPTED"))}),
       "DECLINED", ""},
      {"a .cal file of type text/calendar", Mail({Part("text/calendar", "reply.cal", Reply("ACCEPTED"))}), "ACCEPTED",
       ""},
      {"a .cal file of no calendar type", Mail({Part("application/octet-stream", "reply.cal", Reply("ACCEPTED"))}),
       "NEEDS-ACTION", "no calendar part"},
      {"the whole message, as sent", Whole("Text/Calendar; method=REPLY; charset=UTF-8", "", Reply("ACCEPTED")),
       "ACCEPTED", ""},
      {"the whole message in base64",
       Whole("text/calendar; method=REPLY", "BASE64", helpers::Base64Encode(Reply("DECLINED"))), "DECLINED", ""},
      {"the whole message in quoted-printable, in Latin-1",
       Whole("text/calendar; charset=\"ISO-8859-1\"; method=REPLY", "quoted-printable", latin1), "TENTATIVE", ""},
      {"in UTF-16", Whole("text/calendar; charset=utf-16; method=REPLY", "base64", helpers::Base64Encode(utf16)),
       "ACCEPTED", ""},
      {"inline in an alternative",
       Whole("multipart/alternative; boundary=b2", "",
             "--b2\r\nContent-Type: text/plain\r\n\r\nYes.\r\n--b2\r\nContent-Type: text/calendar; method=REPLY\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + latin1 + "\r\n--b2--\r\n"),
       "TENTATIVE", ""},
      {"inline in a mixed message", Mail({Part("text/plain", "", "Yes."),
                                          Part("text/calendar; method=REPLY", "", Reply("DECLINED"))}),
       "DECLINED", ""},
      {"a forwarded message's calendar is not the sender's",
       Mail({"--b1\r\nContent-Type: message/rfc822\r\n\r\n" +
             Whole("text/calendar; method=REPLY", "", Reply("ACCEPTED")) + "\r\n"}),
       "NEEDS-ACTION", "no calendar part"},
      {"no attachment at all", "From: ext@remote.test\r\nSubject: hi\r\n\r\nhello\r\n", "NEEDS-ACTION",
       "no calendar part"},
      {"a reply for no stored event", Whole("text/calendar; method=REPLY", "", Reply("ACCEPTED", "ev-2")),
       "NEEDS-ACTION", "no event of that ORGANIZER in the domain"},
  };
  // The same good reply goes into every authentication case, so a different outcome can come only
  // from the header fields in front of it.
  const std::string accepted = Part("text/calendar", "reply.ics", Reply("ACCEPTED"));
  // What the message says of its own authentication decides.
  const Case authenticated[] = {
      {"SPF and DKIM pass", Mail({accepted}, "Authentication-Results: mx.d.org; spf=pass smtp.mailfrom=remote.test;\r\n"
                                            " dkim=pass header.d=remote.test\r\n"),
       "ACCEPTED", ""},
      {"one DKIM signature of two passes",
       Mail({accepted}, "Authentication-Results: mx.d.org; dkim=fail header.d=list.test; DKIM=Pass header.d=remote.test\r\n"),
       "ACCEPTED", ""},
      {"no SPF record, no signature", Mail({accepted}, "Authentication-Results: mx.d.org; spf=none; dkim=none\r\n"),
       "ACCEPTED", ""},
      {"SPF fails", Mail({accepted}, "Authentication-Results: mx.d.org; spf=fail smtp.mailfrom=remote.test\r\n"),
       "NEEDS-ACTION", "SPF did not pass"},
      {"SPF soft-fails in a second field",
       Mail({accepted}, "Authentication-Results: mx.d.org; dkim=pass\r\nAuthentication-Results: relay.d.org; spf=softfail\r\n"),
       "NEEDS-ACTION", "SPF did not pass"},
      {"DKIM fails", Mail({accepted}, "Authentication-Results: mx.d.org; spf=pass; dkim=fail (bad signature)\r\n"),
       "NEEDS-ACTION", "DKIM did not pass"},
      {"Received-SPF fails", Mail({accepted}, "Received-SPF: Fail (mx.d.org: domain does not designate)\r\n"),
       "NEEDS-ACTION", "SPF did not pass"},
  };
  // Both tables run through one loop, so the authentication cases get the same checks on queue,
  // mailboxes and journal as the others.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(authenticated), std::end(authenticated));
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    CalEnv env;
    // Rules never see mail to the calendar address.
    orvotypes::RuleStruct reject{.Name = "r", .Disabled = false,
                                 .Condition = std::make_shared<orvotypes::RuleConditionStruct>(
                                     orvotypes::RuleConditionStruct{"and", {{"all"}}}),
                                 .Action = std::make_shared<orvotypes::RuleActionStruct>(
                                     orvotypes::RuleActionStruct{{{"reject"}}})};
    // The rule is in place before the message is queued. Were it applied to this mail, the cases
    // that expect a changed status could not reach it.
    ASSERT_TRUE(mailengine::rules::AddGlobalRule(env.ctx, "d.org", reject));
    env.Queue("ext@remote.test", {"calendars@d.org"}, c.mail);
    env.Pass();
    EXPECT_EQ(env.Status(), c.status);
    EXPECT_TRUE(env.Items().empty()) << "delivered, and no notice";
    EXPECT_EQ(env.StoredAnywhere(), 0u);
    // "OK" only for a reply that changed something.
    EXPECT_EQ(env.sink.Contains("=> calendars@d.org receive calendar event reply OK"), c.why.empty());
    // An ignored reply must also give its reason in the journal; the unchanged status alone would
    // not show which check turned it away.
    if (!c.why.empty()) {
      EXPECT_TRUE(env.sink.Contains("=> calendars@d.org calendar event reply ignored: " + c.why));
    }
  }
}

// A calendar part that does not read fails the delivery; it stays queued for
// another try and nothing is stored.
TEST(CalendarAddressDelivery, UnreadableCalendarFailsTheDelivery) {
  // Both messages do have a part of type text/calendar, so they are not ignored for want of one.
  // The first stops before END:VCALENDAR; the second is a complete reply whose charset cannot be
  // converted.
  const std::pair<std::string, std::string> cases[] = {
      {"not a whole calendar", Mail({Part("text/calendar", "reply.ics", "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\n")})},
      {"a charset no one knows", Whole("text/calendar; charset=x-no-such-charset", "", Reply("ACCEPTED"))},
  };
  for (const auto& [name, mail] : cases) {
    SCOPED_TRACE(name);
    CalEnv env;
    env.Queue("ext@remote.test", {"calendars@d.org"}, mail);
    env.Pass();
    auto items = env.Items();
    // An ASSERT, because the next lines read items[0] and must not run on an empty list.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Rcpt, "calendars@d.org");
    // One retry after one pass shows that the delivery was tried and failed, not that the message
    // was left waiting.
    EXPECT_EQ(items[0].RetryCount, 1);
    EXPECT_EQ(env.Status(), "NEEDS-ACTION");
    EXPECT_EQ(env.StoredAnywhere(), 0u);
    EXPECT_FALSE(env.sink.Contains("receive calendar event reply OK"));
  }
}

}  // namespace
}  // namespace orvo::dav::caldav::test
