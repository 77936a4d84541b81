// The engine's main paths over the real maildir storage in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "mailengine/mbox/env_test.h"
#include "mailengine/mbox/mbox.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::mailengine::mbox {
namespace {

namespace fs = std::filesystem;
namespace oe = orvoerrors;
using memtest::Txt;

// Wires in-memory settings, a quota user database and a maildir storage rooted in the temporary
// directory into one context, so that a test meets real files on disk but no outside service.
struct MaildirEnv {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // Filled through the pointer to cv, so cv has to be declared before ctx: members are initialised
  // in declaration order, and the constructor body dereferences cv straight away.
  Context ctx = ::orvo::testing::CtxWithValues(&cv, false);
  std::shared_ptr<::orvo::testing::memsettings::MemSettings> db =
      std::make_shared<::orvo::testing::memsettings::MemSettings>();
  ::orvo::testing::TempDir tmp;
  std::shared_ptr<memtest::QuotaUserDB> udb = std::make_shared<memtest::QuotaUserDB>();

  MaildirEnv() {
    cv->Settings = db;
    // MBox::NewMBox takes the settings from the context and fails with "no settings in the
    // context" when they are not there.
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    auto pool = std::make_shared<types::PluginPool>();
    // The plugin name ties the steps together: CreateStorage below asks for "maildirStorage", and
    // the user database provider for "quotaUserDB", by the names given here.
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage,
                          std::make_shared<plugins::modules::mailstorage::maildir::MaildirStorage>()));
    EXPECT_TRUE(pool->Set(ctx, "quotaUserDB", orvotypes::kUserDB, udb));
    cv->Plugins = pool;
    // With "." as separator a name such as "a.x.y" has three levels, which the folder test relies
    // on.
    EXPECT_TRUE(db->SetString(ctx, "IMAPPathSep", "."));
    auto s = plugins::actions::mailstorage::CreateStorage(
        ctx, "d.org", "maildirStorage",
        {{"MailDirRoot", tmp.path() + "/mail"}, {"dfArchive", "Archive"}, {"dfDrafts", "Drafts"},
         {"dfJunk", "Junk"}, {"dfSent", "Sent"}, {"dfTrash", "Trash"}, {"smart_host", ""},
         {"DefaultUserQuota", "0"}, {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}});
    EXPECT_TRUE(s) << Txt(s.error());
    // Quota look-ups for addresses of d.org end in udb, so a test changes a user's limit by
    // writing to udb->quotas.
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(
        ctx, {.Name = "users", .MailDomain = "d.org", .PluginName = "quotaUserDB", .PluginDesc = "u", .SourceID = "s1"}));
    // A quota of 0 is no limit, so a test starts with room for any message until it sets another
    // value.
    udb->quotas["bob@d.org"] = 0;
  }
  // Gives a new MBox over the same storage with each call, which serves both as a second session
  // and as a reopening after a crash. A failed opening is recorded and yields null, so callers
  // check the pointer before using it.
  std::shared_ptr<MBox> Open() {
    auto mb = MBox::NewMBox(ctx, "bob@d.org");
    EXPECT_TRUE(mb) << (mb ? "" : Txt(mb.error()));
    return mb ? *mb : nullptr;
  }
};

// Headers, a blank line and a body with CRLF line ends, 54 bytes in all. The size is compared with
// RFC822.SIZE later, so it must reach the storage unchanged.
const std::string kMsg = "From: alice@example.org\r\nSubject: hello\r\n\r\nbody text\r\n";

// Reads a FETCH to its end and renders each result as its number, a blank and its items. A failed
// result becomes a row starting with "error: " instead of ending the loop, so that a test can look
// for it. The iterator is the caller's to close, which happens here.
std::vector<std::string> Drain(const Context& ctx, const std::shared_ptr<orvotypes::ImapFetchIter>& it) {
  std::vector<std::string> out;
  while (it->Next(ctx)) {
    auto v = it->Val(ctx);
    out.push_back(v ? std::to_string(v->Num) + " " + v->Items : "error: " + Txt(v.error()));
  }
  EXPECT_TRUE(it->Close(ctx));
  return out;
}

// The store takes effect as each result is read.
std::vector<std::string> ApplyStore(const Context& ctx, const std::shared_ptr<orvotypes::ImapStoreFlagsIter>& it) {
  std::vector<std::string> out;
  // Stopping early would leave the remaining messages without their new flags, so the loop runs to
  // the end even when the rows are of no interest.
  while (it->Next(ctx)) {
    auto v = it->Val(ctx);
    out.push_back(v ? std::to_string(v->Num) + " " + v->Items : "error: " + Txt(v.error()));
  }
  EXPECT_TRUE(it->Close(ctx));
  return out;
}

TEST(MBoxOverMaildir, DeliverAppendAndFolders) {
  MaildirEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  auto folders = mb->ListMboxFolders(env.ctx);
  ASSERT_TRUE(folders) << Txt(folders.error());
  // These are the values of the df settings given to CreateStorage. The names are looked up one by
  // one, so further folders in the list do no harm.
  for (const auto* f : {"Archive", "Drafts", "Junk", "Sent", "Trash"}) {
    EXPECT_NE(std::find(folders->begin(), folders->end(), f), folders->end()) << f;
  }

  // Delivery into INBOX and a folder that does not exist yet, with a flag.
  orvotypes::DeliveryItem item;
  // MID stays empty, so the copies get no delivery key and are stored without a check for an
  // earlier attempt.
  item.Rcpt = "bob@d.org";
  item.Body = kMsg;
  orvotypes::DeliveryState st;
  st.CopyToDir = {"Lists"};
  st.AddFlags = {"\\Seen"};
  ASSERT_TRUE(mb->Deliver(env.ctx, item, st));
  auto lists = mb->FolderStatus(env.ctx, "Lists", {"MESSAGES", "UNSEEN"});
  ASSERT_TRUE(lists) << Txt(lists.error());
  EXPECT_EQ(lists->Exists, 1u);
  // The copy was stored with \Seen, so the one message in Lists does not count as unseen.
  EXPECT_EQ(lists->Unseen, 0u);

  // APPEND into the selected INBOX answers its new summary.
  auto sel = mb->SelectFolder(env.ctx, "INBOX", false);
  ASSERT_TRUE(sel) << Txt(sel.error());
  EXPECT_EQ(sel->Exists, 1u);
  // The lower-case name still means the selected INBOX, and that is why a summary comes back. It
  // counts the delivered message and the appended one.
  auto ap = mb->AppendMessage(env.ctx, "inbox", "\\Flagged", "5-Mar-2024 09:15:00 +0300", kMsg);
  ASSERT_TRUE(ap) << Txt(ap.error());
  ASSERT_TRUE(*ap);
  EXPECT_EQ((*ap)->Exists, 2u);
  // APPEND does not make a missing folder, unlike the delivery above, which made Lists.
  EXPECT_FALSE(mb->AppendMessage(env.ctx, "Nowhere", "", "", kMsg));

  auto it = mb->Fetch(env.ctx, "1:*", "(FLAGS RFC822.SIZE)", false);
  ASSERT_TRUE(it) << Txt(it.error());
  auto rows = Drain(env.ctx, *it);
  ASSERT_EQ(rows.size(), 2u);
  // Row 0 is the delivered message and row 1 the appended one, so each must show the flag it was
  // stored with.
  EXPECT_NE(rows[0].find("\\Seen"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("\\Flagged"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("RFC822.SIZE " + std::to_string(kMsg.size())), std::string::npos) << rows[1];

  // Create with parents, rename with inferiors, LIST.
  ASSERT_TRUE(mb->AddFolder(env.ctx, "a.x.y"));
  auto rn = mb->RenameFolder(env.ctx, "a", "b.c");
  ASSERT_TRUE(rn) << Txt(rn.error());
  auto l = mb->ListFolders(env.ctx, "", "b*");
  ASSERT_TRUE(l) << Txt(l.error());
  std::vector<std::string> names;
  // The third group of a ListEntry holds the wire name.
  for (const auto& e : *l) names.push_back(e[2][0]);
  // Adding a.x.y also made a and a.x. Renaming a to b.c then turns a.x.y into b.c.x.y, and b is
  // made as the missing parent, which gives four names.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "b.c", "b.c.x", "b.c.x.y"}));
  // b.c still has b.c.x below it, so the removal is refused.
  auto del = mb->RemoveFolder(env.ctx, "b.c");
  ASSERT_FALSE(del);
  EXPECT_TRUE(commerr::Is(del.error(), oe::ErrImapMailboxHasSubfolder()));
  // Sent was given to the storage as dfSent, which makes it a system folder that cannot be
  // removed.
  EXPECT_TRUE(commerr::Is(mb->RemoveFolder(env.ctx, "Sent").error(), oe::ErrImapMailboxSystemFolder()));
  EXPECT_TRUE(mb->Close(env.ctx));
}

// A delivery repeated after a crash, from a newly opened mailbox, stores no
// copy twice; each copy of one delivery has its own key, and another queued
// message is another delivery.
TEST(MBoxOverMaildir, RepeatedDeliveryStoresEachCopyOnce) {
  MaildirEnv env;
  // Opens a mailbox of its own for each count, so the number comes from what is stored and not
  // from the session that delivered.
  auto count = [&](const std::string& folder) -> uint64_t {
    auto mb = env.Open();
    if (!mb) return 0;
    auto s = mb->FolderStatus(env.ctx, folder, {"MESSAGES"});
    EXPECT_TRUE(s) << Txt(s.error());
    EXPECT_TRUE(mb->Close(env.ctx));
    return s ? s->Exists : 0;
  };
  auto deliver = [&](const std::string& mid) {
    auto mb = env.Open();
    ASSERT_TRUE(mb);
    orvotypes::DeliveryItem item;
    item.MID = mid;
    item.Rcpt = "bob@d.org";
    item.Body = kMsg;
    orvotypes::DeliveryState st;
    // INBOX gets the main copy (number 0) and this second extra one (number 2), with the same MID
    // and recipient. Their keys differ by the copy number alone; without it the second would be
    // taken for a repeat and dropped.
    st.CopyToDir = {"Lists", "INBOX"};
    ASSERT_TRUE(mb->Deliver(env.ctx, item, st));
    ASSERT_TRUE(mb->Close(env.ctx));
  };
  deliver("q1@mx.d.org");
  deliver("q1@mx.d.org");
  // The second call found all three keys in place, so the counts are those of a single delivery:
  // two in INBOX, one in Lists.
  EXPECT_EQ(count("INBOX"), 2u);
  EXPECT_EQ(count("Lists"), 1u);
  deliver("q2@mx.d.org");
  // A new MID gives new keys, so another two copies go into INBOX and one into Lists.
  EXPECT_EQ(count("INBOX"), 4u);
  EXPECT_EQ(count("Lists"), 2u);
}

TEST(MBoxOverMaildir, StoreExpungeCopyAndQuota) {
  MaildirEnv env;
  auto mb = env.Open();
  ASSERT_TRUE(mb);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(mb->AppendMessage(env.ctx, "INBOX", "", "", kMsg));
  }
  ASSERT_TRUE(mb->SelectFolder(env.ctx, "INBOX", false));
  auto st = mb->Store(env.ctx, "2", "+", "\\Deleted", false, false);
  ASSERT_TRUE(st) << Txt(st.error());
  EXPECT_EQ(ApplyStore(env.ctx, *st), (std::vector<std::string>{"2 FLAGS (\\Deleted)"}));
  auto x = mb->ExpungeMessages(env.ctx);
  ASSERT_TRUE(x) << Txt(x.error());
  // The answer is the message number at the time of the expunge.
  EXPECT_EQ(*x, (std::vector<uint64_t>{2}));

  // The last argument asks for UIDs. After message 2 is gone they are 1 and 3, where message
  // numbers would be 1 and 2.
  auto s = mb->Search(env.ctx, "UTF-8", "ALL", true);
  ASSERT_TRUE(s) << Txt(s.error());
  std::vector<uint64_t> uids;
  while ((*s)->Next(env.ctx)) uids.push_back((*s)->Val(env.ctx).value_or(0));
  (*s)->Close(env.ctx);
  EXPECT_EQ(uids, (std::vector<uint64_t>{1, 3}));

  ASSERT_TRUE(mb->Copy(env.ctx, "1:*", "Archive", false));
  auto ar = mb->FolderStatus(env.ctx, "Archive", {"MESSAGES"});
  ASSERT_TRUE(ar);
  EXPECT_EQ(ar->Exists, 2u);
  EXPECT_TRUE(commerr::Is(mb->Copy(env.ctx, "1", "inbox", false).error(), oe::ErrImapMailboxSameFolder()));

  // A full mailbox refuses APPEND and COPY, and COPY leaves nothing behind.
  auto big = mb->AppendMessage(env.ctx, "Drafts", "", "", "Subject: big\r\n\r\n" + std::string(1100 * 1024, 'x'));
  ASSERT_TRUE(big) << Txt(big.error());
  // A quota of 1 is 1024 KiB, and the draft's body alone is 1100 KiB. The limit is set after the
  // draft went in, while there was still none.
  env.udb->quotas["bob@d.org"] = 1;
  EXPECT_TRUE(*mb->IsQuotaExceeded(env.ctx));
  EXPECT_TRUE(commerr::Is(mb->AppendMessage(env.ctx, "INBOX", "", "", kMsg).error(), oe::ErrImapUserQuotaExceeded()));
  auto cp = mb->Copy(env.ctx, "1:*", "Junk", false);
  ASSERT_FALSE(cp);
  EXPECT_TRUE(commerr::Is(cp.error(), oe::ErrImapUserQuotaExceeded())) << Txt(cp.error());
  EXPECT_EQ(mb->FolderStatus(env.ctx, "Junk", {"MESSAGES"})->Exists, 0u);
  EXPECT_TRUE(mb->Close(env.ctx));
}

// Another session's expunge changes nothing for this session's numbers until
// it is told (NOOP), and a FETCH over a vanished message does not fail.
TEST(MBoxOverMaildir, TwoSessions) {
  MaildirEnv env;
  auto a = env.Open();
  auto b = env.Open();
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->AppendMessage(env.ctx, "INBOX", "", "", kMsg));
  }
  ASSERT_TRUE(a->SelectFolder(env.ctx, "INBOX", false));
  ASSERT_TRUE(b->SelectFolder(env.ctx, "INBOX", false));
  // The silent form is used because the rows do not matter here, but they must still be read for
  // the flag to be set.
  auto st = a->Store(env.ctx, "1", "+", "\\Deleted", false, true);
  ASSERT_TRUE(st);
  ApplyStore(env.ctx, *st);
  ASSERT_TRUE(a->ExpungeMessages(env.ctx));

  // b still numbers the three messages as before: message 2 is UID 2.
  auto it = b->Fetch(env.ctx, "2", "(UID)", false);
  ASSERT_TRUE(it) << Txt(it.error());
  auto rows = Drain(env.ctx, *it);
  ASSERT_EQ(rows.size(), 1u);
  // Had b been renumbered after the expunge, its message 2 would be UID 3.
  EXPECT_NE(rows[0].find("UID 2"), std::string::npos) << rows[0];
  it = b->Fetch(env.ctx, "1:*", "(UID)", false);
  ASSERT_TRUE(it) << Txt(it.error());
  rows = Drain(env.ctx, *it);
  // Of b's three numbers the first has no message any more; it is left out instead of giving an
  // error row.
  EXPECT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r.find("error"), std::string::npos) << r;
  // Told by NOOP, b sees two messages.
  auto info = b->SelectedNoop(env.ctx);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Exists, 2u);
  a->Close(env.ctx);
  b->Close(env.ctx);
}

}  // namespace
}  // namespace orvo::mailengine::mbox
