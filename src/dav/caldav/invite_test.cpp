// Tests of the invitation mail: its layout, its base64 lines, and its way into the queue.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "dav/caldav/invite.h"
#include "dav/caldav/invite_parts.h"
#include "dav/caldav/invite_testenv.h"
#include "mailengine/smtp/session/session.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/rawmessage/rawmessage.h"
#include "qaxlibs/rawmessage/textbody.h"

namespace orvo::dav::caldav::test {
namespace {

namespace ical = davcore::ical;
namespace raw = rawmessage;

// Splits at CRLF and keeps blank lines inside the text, but adds no empty element for a CRLF at
// the very end: "a\r\n\r\nb\r\n" gives {"a", "", "b"}, and so does the same text without its last
// CRLF. A test that cares about the final line end has to check it on the text itself.
Strings Lines(const std::string& text) {
  Strings out;
  size_t start = 0;
  for (size_t p; (p = text.find("\r\n", start)) != std::string::npos; start = p + 2) out.push_back(text.substr(start, p - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Undoes base64 without looking at Content-Transfer-Encoding, so it fits just the parts that the
// invitation writes in base64.
Result<std::string> Decoded(const raw::RawEntity& e) {
  auto r = raw::NewBase64Reader(e.body);
  return raw::ReadAll(*r);
}

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A mail that
// does not parse is recorded as a failure by EXPECT and then gives an empty subject.
std::string DecodedSubject(const std::string& mail) {
  auto e = raw::Read(std::make_shared<raw::StringReader>(mail));
  EXPECT_TRUE(e) << Txt(e.error());
  if (!e) return {};
  auto f = e->header.FieldsByKey("Subject");
  EXPECT_TRUE(f.Next());
  EXPECT_EQ(f.Len(), 1u);
  return f.Text().first;
}

TEST(InviteParts, LineFeededBase64) {
  struct Case {
    size_t bytes;
    // Base64 turns each started group of 3 bytes into 4 characters: 100 bytes make 34 groups, 136
    // characters, so lines of 76 and 60. 57 and 114 bytes fill their last line exactly, where an
    // extra empty line would be easiest to produce; 115 bytes give 156 characters and leave 4 for
    // a third line.
    std::vector<size_t> lines;
  } cases[] = {{0, {}}, {57, {76}}, {100, {76, 60}}, {114, {76, 76}}, {115, {76, 76, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string b64 = helpers::Base64Encode(std::string(c.bytes, '\xd0'));
    const std::string got = lineFeededBase64(b64);
    const Strings lines = Lines(got);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& l : lines) sizes.push_back(l.size()), joined += l;
    EXPECT_EQ(sizes, c.lines);
    EXPECT_EQ(joined, b64);
    // Lines() hides a CRLF at the end, so the sizes above would be the same with one; this is the
    // check that sees it.
    EXPECT_FALSE(got.ends_with("\r\n"));
  }
}

// Every line of the mail in its place; parsed back, both calendar parts hold the text.
TEST(InviteParts, MessageLayout) {
  // These 111 bytes become 148 base64 characters, so the calendar data spans two lines (76 and 72)
  // and the layout check covers the line break inside a part.
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nSUMMARY:" + std::string(40, 'x') +
                          "\r\nEND:VCALENDAR\r\n";
  const std::string mail = formInviteMessage("Weekly sync", "calendars@d.org", {"a@x.org", "b@y.org"}, ics);
  ASSERT_TRUE(mail.ends_with("\r\n"));
  const Strings l = Lines(mail);
  ASSERT_GE(l.size(), 9u);
  const std::regex date(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                        R"(\d{4} \d\d:\d\d:\d\d [+-]\d{4})");
  EXPECT_TRUE(std::regex_match(l[0], date)) << l[0];
  // The boundaries differ from mail to mail, so they are taken from the two multipart Content-Type
  // lines and then put into the expected text. Without a "=", find gives npos, npos + 1 wraps to
  // 0, and the whole line is then refused by the hex pattern.
  const std::string b1 = l[5].substr(l[5].find('=') + 1), b2 = l[8].substr(l[8].find('=') + 1);
  const std::regex hex("[0-9a-f]{60}");
  EXPECT_TRUE(std::regex_match(b1, hex) && std::regex_match(b2, hex)) << b1 << " " << b2;
  // With one boundary for both levels, the end of the inner multipart would also close the outer
  // one.
  EXPECT_NE(b1, b2);
  const std::string data = lineFeededBase64(helpers::Base64Encode(ics));
  // The date line is taken over from the mail, as the pattern above has already judged it. In the
  // text/plain part, the first empty string is the blank line that ends the headers and the second
  // is the empty body.
  Strings want = {l[0],
                  "From: calendars@d.org",
                  "To: a@x.org,b@y.org",
                  "Subject:  \"Weekly sync\"",
                  "MIME-Version: 1.0",
                  "Content-Type: multipart/mixed; boundary=" + b1,
                  "",
                  "--" + b1,
                  "Content-Type: multipart/alternative; boundary=" + b2,
                  "",
                  "--" + b2,
                  "Content-Type: text/plain; charset=utf-8",
                  "Content-Transfer-Encoding: base64",
                  "",
                  "",
                  "--" + b2,
                  "Content-Type:text/calendar; charset=utf-8; method=REQUEST",
                  "Content-Transfer-Encoding: base64",
                  ""};
  // The delimiter follows the last base64 line directly; the CRLF between them belongs to the
  // delimiter and not to the data.
  for (const auto& d : Lines(data)) want.push_back(d);
  for (const std::string& s : {"--" + b2 + "--", "--" + b1, std::string("Content-Type: application/ics; name=\"invite.ics\""),
                               std::string("Content-Disposition: attachment; filename=\"invite.ics\""),
                               std::string("Content-Transfer-Encoding: base64"), std::string()})
    want.push_back(s);
  for (const auto& d : Lines(data)) want.push_back(d);
  want.push_back("--" + b1 + "--");
  EXPECT_EQ(l, want);

  // The exact comparison fixes the bytes; reading the mail back shows that a MIME parser also
  // finds the intended nesting, with nothing after the calendar in the inner multipart and nothing
  // after the attachment in the outer one.
  auto top = raw::Read(std::make_shared<raw::StringReader>(mail));
  ASSERT_TRUE(top) << Txt(top.error());
  ASSERT_EQ(top->media_type, "multipart/mixed");
  auto mixed = top->MultipartReader();
  auto alt = mixed->NextPart();
  ASSERT_TRUE(alt) << Txt(alt.error());
  ASSERT_EQ(alt->media_type, "multipart/alternative");
  auto inner = alt->MultipartReader();
  auto text = inner->NextPart();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->media_type, "text/plain");
  // The expected text is empty, so the fallback is "?": a failed decode would otherwise pass for
  // an empty body. The calendar checks below expect text and can fall back to "".
  EXPECT_EQ(Decoded(*text).value_or("?"), "");
  auto cal = inner->NextPart();
  ASSERT_TRUE(cal);
  EXPECT_EQ(cal->media_type, "text/calendar");
  EXPECT_EQ(cal->media_params["method"], "REQUEST");
  EXPECT_EQ(Decoded(*cal).value_or(""), ics);
  EXPECT_FALSE(inner->NextPart());
  auto att = mixed->NextPart();
  ASSERT_TRUE(att) << Txt(att.error());
  EXPECT_EQ(att->media_type, "application/ics");
  EXPECT_EQ(att->header.ContentDisposition().params["filename"], "invite.ics");
  EXPECT_EQ(Decoded(*att).value_or(""), ics);
  EXPECT_FALSE(mixed->NextPart());
}

// A title that is not ASCII goes as encoded words; one past the line limit is
// folded into lines that a mail server takes.
TEST(InviteParts, SubjectEncoding) {
  // One round adds 30 bytes in UTF-8, so the loop stops at 3000 bytes after 100 rounds. In base64
  // that is 4000 characters, far past the 998 that a mail line may hold, so this title cannot fit
  // on one line.
  std::string longTitle;
  while (longTitle.size() < 3000) longTitle += "Планёрка отдела ";
  const std::string titles[] = {"Приглашение: \"Планёрка\"", "Приглашение: \"" + longTitle + "\""};
  for (const auto& title : titles) {
    SCOPED_TRACE(title.size());
    const std::string mail = formInviteMessage(title, "calendars@d.org", {"a@x.org"}, "BEGIN:VCALENDAR\r\n");
    // Adding 2 steps over the CRLF, so that the 20 characters compared next start at the field
    // name.
    const size_t at = mail.find("\r\nSubject:") + 2;
    EXPECT_EQ(mail.substr(at, 20), "Subject:  =?utf-8?b?");
    // Cuts at the first blank line, which ends the top headers; adding 2 keeps the CRLF of the
    // last header line. The length check thus covers the folded Subject and its neighbours, not
    // the body.
    const std::string head = mail.substr(0, mail.find("\r\n\r\n") + 2);
    for (const auto& line : Lines(head)) EXPECT_LE(line.size(), 998u);
    EXPECT_EQ(DecodedSubject(mail), title);
  }
}

class Invitations : public BoxSuite {};

// Has two METHOD lines, one before and one after the event, and neither is REPLY. The object
// therefore counts as an invitation, and a send that replaced just the first METHOD would leave
// CANCEL behind.
const char* kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\nUID:ev-1\r\n"
    "SUMMARY:Планёрка\r\nDTSTART:20260105T100000Z\r\nDTEND:20260105T110000Z\r\nEND:VEVENT\r\nMETHOD:CANCEL\r\n"
    "END:VCALENDAR\r\n";

ical::Component Event() {
  auto c = ical::ReadCalendar(kEvent);
  EXPECT_TRUE(c) << Txt(c.error());
  return c ? *c : ical::Component{};
}

// The calendar text inside a queued invitation.
ical::Component CalendarOf(const std::string& mail) {
  auto top = raw::Read(std::make_shared<raw::StringReader>(mail));
  EXPECT_TRUE(top) << Txt(top.error());
  if (!top) return {};
  auto mixed = top->MultipartReader();
  (void)mixed->NextPart();  // the alternative: its calendar is the same text
  auto att = mixed->NextPart();
  EXPECT_TRUE(att);
  if (!att) return {};
  auto c = ical::ReadCalendar(Decoded(*att).value_or(""));
  EXPECT_TRUE(c) << Txt(c.error());
  return c ? *c : ical::Component{};
}

// Looks at the properties of c itself, not those of its components, and keeps repeats in their
// order. That is how a second METHOD or a doubled ATTENDEE shows up in a comparison.
Strings Values(const ical::Component& c, const std::string& name) {
  Strings out;
  for (const auto& p : c.props)
    if (p.name == name) out.push_back(p.value);
  return out;
}

// Nothing to mail: no recipient, or only addresses that would break a header line.
TEST_F(Invitations, NoRecipientSendsNothing) {
  InviteEnv env(db());
  // The second list is not empty but has nobody to mail: one address is missing, the other carries
  // a CRLF that would add a Bcc header of its own.
  const std::vector<std::vector<CalendarAttendee>> lists = {{}, {{"", "ACCEPTED"}, {"a@x.org\r\nBcc: z@y.org", ""}}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    ical::Component cal = Event();
    const ical::Component before = cal;
    auto st = FormAndSendInviteMessage(env.As("org@d.org"), kDomain, "T", cal, list);
    // Having nobody to mail counts as success, so a caller can pass an event without attendees.
    ASSERT_TRUE(st) << Txt(st.error());
    EXPECT_TRUE(env.Items().empty());
    if (list.empty()) {
      EXPECT_EQ(cal, before) << "nothing changed";
    }
  }
}

// One mail from the calendar-sender address to each address once; every
// list entry is an ATTENDEE; METHOD becomes a single REQUEST.
TEST_F(Invitations, OneMailToEveryAddress) {
  struct Case {
    std::string senderLP, sender;
  } cases[] = {{"", "calendars@d.org"}, {"rsvp", "rsvp@d.org"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    // A new environment for each case brings its own temporary queue directory, so Items() does
    // not show the mail of the case before.
    InviteEnv env(db());
    ASSERT_TRUE(env.settingsDb->SetString(env.ctx, "CalSenderLP", c.senderLP));
    ical::Component cal = Event();
    // The first two entries are one mailbox, written with and without the scheme and in different
    // case. The envelope must merge them, giving two queued copies, while the event keeps three
    // ATTENDEE lines with their own PARTSTAT.
    const std::vector<CalendarAttendee> list = {
        {"b@e.org", "NEEDS-ACTION"}, {"MAILTO:B@e.org", "ACCEPTED"}, {"ext@remote.test", ""}};
    auto st = FormAndSendInviteMessage(env.As("org@d.org"), kDomain, "Приглашение: \"Планёрка\"", cal, list);
    ASSERT_TRUE(st) << Txt(st.error());

    auto items = env.Items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Rcpt, "b@e.org");
    EXPECT_EQ(items[1].Rcpt, "ext@remote.test");
    for (const auto& it : items) {
      EXPECT_EQ(it.Sender, c.sender);
      EXPECT_EQ(it.Body, items[0].Body) << "one mail for all";
    }
    const std::string& mail = items[0].Body;
    EXPECT_NE(mail.find("\r\nFrom: " + c.sender + "\r\n"), std::string::npos);
    // Either order of the two addresses is accepted, so the test does not tie the To line to the
    // order of the list.
    const bool toLine = mail.find("\r\nTo: b@e.org,ext@remote.test\r\n") != std::string::npos ||
                        mail.find("\r\nTo: ext@remote.test,b@e.org\r\n") != std::string::npos;
    EXPECT_TRUE(toLine) << mail.substr(0, 300);
    EXPECT_EQ(DecodedSubject(mail), "Приглашение: \"Планёрка\"");

    const ical::Component sent = CalendarOf(mail);
    EXPECT_EQ(Values(sent, "METHOD"), Strings{"REQUEST"});
    ASSERT_NE(sent.FirstEvent(), nullptr);
    EXPECT_EQ(Values(*sent.FirstEvent(), "ATTENDEE"),
              (Strings{"mailto:b@e.org", "mailto:b@e.org", "mailto:ext@remote.test"}));
    Strings params;
    for (const auto& p : sent.FirstEvent()->props) {
      if (p.name != "ATTENDEE") continue;
      std::string s;
      // Writes each parameter as name=first value, in the order found. A parameter with an empty
      // value and one with no value look the same here, as in "PARTSTAT=;".
      for (const auto& pr : p.params) s += pr.name + "=" + (pr.values.empty() ? "" : pr.values[0]) + ";";
      params.push_back(s);
    }
    // Sorted by address as given: "MAILTO:B@e.org" before "b@e.org".
    EXPECT_EQ(params, (Strings{"ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=ACCEPTED;",
                               "ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=NEEDS-ACTION;",
                               "ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=;"}));
    EXPECT_EQ(sent, cal) << "the caller's object is what was sent";
  }
}

// Only a value that is one mail address, as SMTP submission would take it, is mailed.
TEST(InviteParts, MailableAddress) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"mailto:bob@example.test", "bob@example.test"},
      {" MAILTO:Bob@Example.TEST ", "bob@example.test"},
      {"bob@xn--e1afmkfd.xn--p1ai", "bob@пример.рф"},
      {"mailto:bob@example.test,carol@example.test", ""},
      {"mailto:bob@example.test carol@example.test", ""},
      {"mailto:Bob <bob@example.test>", "bob@example.test"},  // the bracketed part, as RCPT TO takes it
      {"mailto:bob", ""},
      {"mailto:bob@", ""},
      {"mailto:@example.test", ""},
      {"mailto:", ""},
      {"bob@example.test\r\nBcc: z@y.org", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mailableAddress(c.value), c.want) << c.value;
}

// A write with more attendees than one message's recipients, and a value
// that lists two addresses: one mail to the first addresses up to the SMTP
// limit, in the order given; the list value is nobody's.
TEST_F(Invitations, RecipientsAsSubmissionTakesThem) {
  InviteEnv env(db());
  // The list value stands first on purpose. If it used up one place of the limit, the last address
  // mailed would be one number lower than the test expects.
  std::vector<CalendarAttendee> list = {{"mailto:bob@example.test,carol@example.test", ""}};
  // Four digits with leading zeros make text order equal number order, which the sorted check
  // below relies on. The test needs a recipient limit of at most 2000, since no more valid
  // addresses than that are given.
  for (int i = 0; i < 2000; ++i) list.push_back({fmt::format("mailto:ext{:04}@remote.test", i), "NEEDS-ACTION"});
  ical::Component cal = Event();
  auto st = FormAndSendInviteMessage(env.As("org@d.org"), kDomain, "T", cal, list);
  ASSERT_TRUE(st) << Txt(st.error());
  auto items = env.Items();
  ASSERT_EQ(items.size(), mailengine::smtp::session::kMaxRecipients);
  Strings rcpts;
  for (const auto& it : items) rcpts.push_back(it.Rcpt);
  std::sort(rcpts.begin(), rcpts.end());
  EXPECT_EQ(rcpts.front(), "ext0000@remote.test");
  EXPECT_EQ(rcpts.back(), fmt::format("ext{:04}@remote.test", mailengine::smtp::session::kMaxRecipients - 1));
  for (const auto& it : items) EXPECT_EQ(it.Body, items[0].Body) << "one mail";
}

// A participation reply goes as it is to the organizer: its own METHOD and
// ATTENDEE line, the calendar part marked method=REPLY.
TEST_F(Invitations, AReplyGoesAsItIs) {
  InviteEnv env(db());
  auto parsed = ical::ReadCalendar(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:r1\r\nDTSTART:20260105T100000Z\r\n"
      "ORGANIZER:mailto:org@d.org\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@d.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(parsed) << Txt(parsed.error());
  ical::Component cal = *parsed;
  const ical::Component before = cal;
  auto st = FormAndSendInviteMessage(env.As("bob@d.org"), kDomain, "Ответ", cal, {{"org@d.org", ""}});
  ASSERT_TRUE(st) << Txt(st.error());
  auto items = env.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Rcpt, "org@d.org");
  // A search of the raw mail is enough: the calendar data is in base64, so a readable "method="
  // comes from the part's Content-Type header.
  EXPECT_NE(items[0].Body.find("method=REPLY"), std::string::npos);
  EXPECT_EQ(items[0].Body.find("method=REQUEST"), std::string::npos);
  EXPECT_EQ(cal, before);
  EXPECT_EQ(CalendarOf(items[0].Body), before);
}

TEST_F(Invitations, NoQueueStoreIsAnError) {
  InviteEnv env(db());
  env.cv->Queue = nullptr;
  ical::Component cal = Event();
  // The recipient has to be a mailable one, because a send with nobody to mail succeeds and would
  // not show the missing store.
  auto st = FormAndSendInviteMessage(env.As("org@d.org"), kDomain, "T", cal, {{"b@e.org", ""}});
  ASSERT_FALSE(st);
  EXPECT_EQ(Txt(st.error()), "no queue store in the run");
  env.cv->Queue = env.queue;
  EXPECT_TRUE(env.Items().empty());
}

// Builds a rule whose conditions must all hold. The name joins the number of conditions and the
// first word of the first action, for example "r1reject_external", so acts needs at least one
// non-empty action. The name is made before conds and acts are moved away.
orvotypes::RuleStruct Rule(std::vector<std::vector<std::string>> conds, std::vector<std::vector<std::string>> acts) {
  orvotypes::RuleStruct r;
  r.Name = "r" + std::to_string(conds.size()) + acts[0][0];
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>(orvotypes::RuleConditionStruct{"and", std::move(conds)});
  r.Action = std::make_shared<orvotypes::RuleActionStruct>(orvotypes::RuleActionStruct{std::move(acts)});
  return r;
}

// The invitation goes through the outgoing rules of the organizer's domain
// with the organizer as sender, and counts as mail he sent.
TEST_F(Invitations, OrganizersOutgoingRulesAndCounters) {
  using Rules = std::vector<orvotypes::RuleStruct>;
  struct Case {
    std::string name;
    // A function and not a ready list, because the organizer's address is created anew inside the
    // loop and the rules must name it.
    std::function<Rules(const std::string& organizer)> rules;
    bool byOrganizer;  // the context's user is the organizer the rules name
    Strings rcpts;     // queued, in order; empty: refused
    int64_t internal, external;
  };
  const Case cases[] = {
      {"no rules", [](const std::string&) { return Rules{}; }, true, {"c@d.org", "ext@remote.test"}, 1, 1},
      {"his rule blocks external, another copies",
       [](const std::string& o) {
         return Rules{Rule({{"from", "==", o}}, {{"reject_external"}}), Rule({{"all"}}, {{"copy_to", "boss@e.org"}})};
       },
       true, {"boss@e.org", "c@d.org"}, 2, 0},
      {"a rule of another sender", [](const std::string& o) { return Rules{Rule({{"from", "==", o}}, {{"reject_any"}})}; },
       false, {"c@d.org", "ext@remote.test"}, 1, 1},
      {"every recipient blocked", [](const std::string& o) { return Rules{Rule({{"from", "==", o}}, {{"reject_any"}})}; },
       true, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InviteEnv env(db());
    // The daily counters are read by user, so new users start from zero and mail sent in an
    // earlier case cannot add to the expected numbers.
    const std::string organizer = env.NewUser() + "@d.org", other = env.NewUser() + "@d.org";
    ASSERT_TRUE(ms::SaveOutgoingGlobalRules(env.ctx, kDomain, c.rules(organizer)));
    const std::string user = c.byOrganizer ? organizer : other;
    ical::Component cal = Event();
    auto st = FormAndSendInviteMessage(env.As(user), kDomain, "T", cal, {{"c@d.org", ""}, {"ext@remote.test", ""}});
    Strings got;
    for (const auto& it : env.Items()) got.push_back(it.Rcpt);
    EXPECT_EQ(got, c.rcpts);
    // When the rules block each recipient, the sender gets an error, unlike a list that had nobody
    // to mail from the start, which succeeds.
    if (c.rcpts.empty()) {
      ASSERT_FALSE(st);
      EXPECT_NE(Txt(st.error()).find("invitation refused by outgoing rules"), std::string::npos) << Txt(st.error());
    } else {
      ASSERT_TRUE(st) << Txt(st.error());
    }
    // A failed read becomes -1, which no case expects, so it cannot be taken for a count of 0. The
    // refused invitation must leave both counters at 0.
    EXPECT_EQ(ms::ReadDailySentMsgCount(env.ctx, kDomain, user, "internal_count").value_or(-1), c.internal);
    EXPECT_EQ(ms::ReadDailySentMsgCount(env.ctx, kDomain, user, "external_count").value_or(-1), c.external);
    ASSERT_TRUE(ms::SaveOutgoingGlobalRules(env.ctx, kDomain, {}));
  }
}

}  // namespace
}  // namespace orvo::dav::caldav::test
