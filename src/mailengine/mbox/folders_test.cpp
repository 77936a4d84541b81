/*
 * Tests the folder operations of MBox against the in-memory mailbox of Env. A test scripts env.box
 * with folders, messages and failures, opens an MBox on it, runs operations and then checks
 * results, the folder order and the log of storage calls. The log is cleared just before the step
 * under test so that earlier calls do not count. Several tests end by closing the MBox and
 * checking openObjects, which shows whether a folder object was left open.
 */
#include <gtest/gtest.h>

#include "mailengine/mbox/env_test.h"
#include "mailengine/mbox/mbox.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::mailengine::mbox {
namespace {

using memtest::Env;
using memtest::Txt;
namespace oe = orvoerrors;

// Covers trimming at both ends, the special first level, and names of separators only. With "/" as
// separator "a.inbox" is a single level, so nothing in it is changed.
TEST(MBoxNames, Normalize) {
  struct Case {
    std::string sep, in, want;
  };
  for (const auto& c : std::vector<Case>{{".", "inbox", "INBOX"},
                                         {".", "Inbox", "INBOX"},
                                         {".", ".Work.", "Work"},
                                         {".", "inbox.Work", "INBOX.Work"},
                                         {".", "Work.inbox", "Work.inbox"},
                                         {".", "..", ""},
                                         {"/", "/InBox/a/", "INBOX/a"},
                                         {"/", "a.inbox", "a.inbox"}}) {
    SCOPED_TRACE(c.in);
    Env env;
    // The separator has to be set before Open so that the mailbox is opened with it.
    ASSERT_TRUE(env.db->SetString(env.ctx, "IMAPPathSep", c.sep));
    auto mb = env.Open();
    EXPECT_EQ(mb->NormalizeFolderName(c.in), c.want);
    mb->Close(env.ctx);
  }
}

// The checks of each named operation, in their order: the first that fails answers.
TEST(MBoxFolders, Checks) {
  using Op = std::function<Status(MBox&, const Context&)>;
  // The operations are stored in the table and run later, so the names are captured by value.
  auto create = [](std::string n) -> Op { return [n](MBox& m, const Context& c) { return m.AddFolder(c, n); }; };
  auto del = [](std::string n) -> Op { return [n](MBox& m, const Context& c) { return m.RemoveFolder(c, n); }; };
  auto ren = [](std::string a, std::string b) -> Op {
    return [a, b](MBox& m, const Context& c) { return m.RenameFolder(c, a, b); };
  };
  auto sel = [](std::string n) -> Op {
    // SelectFolder returns mailbox data, so the result is reduced to a Status to fit the common
    // signature; the data itself is checked in another test.
    return [n](MBox& m, const Context& c) -> Status {
      if (auto r = m.SelectFolder(c, n, false); !r) return std::unexpected(r.error());
      return Ok();
    };
  };
  auto exa = [](std::string n) -> Op {
    return [n](MBox& m, const Context& c) -> Status {
      if (auto r = m.ExamineFolder(c, n); !r) return std::unexpected(r.error());
      return Ok();
    };
  };
  auto sub = [](std::string n) -> Op { return [n](MBox& m, const Context& c) { return m.SubscribeFolder(c, n); }; };
  auto unsub = [](std::string n) -> Op {
    return [n](MBox& m, const Context& c) { return m.UnsubscribeFolder(c, n); };
  };
  auto status = [](std::string n) -> Op {
    return [n](MBox& m, const Context& c) -> Status {
      if (auto r = m.FolderStatus(c, n, {"MESSAGES"}); !r) return std::unexpected(r.error());
      return Ok();
    };
  };
  struct Case {
    std::string name;
    Op op;
    Error want;  // empty: succeeds
  };
  // Several names would fail more than one check, which pins the order. "Sent^" is refused for its
  // character before any lookup, and Shared is refused as the root although it also has a folder
  // below it. ".Work" as a rename target shows that names are compared after normalizing.
  for (const auto& c : std::vector<Case>{
           {"create bad char", create("a^b"), oe::ErrImapMailboxInvalidName()},
           {"create INBOX", create("inbox"), oe::ErrImapMailboxNameExists()},
           {"create existing", create("Work"), oe::ErrImapMailboxNameExists()},
           // Refused whole: no level before the empty one is made.
           {"create empty level", create("qq..r"), oe::ErrImapMailboxInvalidName()},
           {"create empty level below existing", create("a..r"), oe::ErrImapMailboxInvalidName()},
           {"delete bad char", del("Sent^"), oe::ErrImapMailboxInvalidName()},
           {"delete system", del("Sent"), oe::ErrImapMailboxSystemFolder()},
           {"delete INBOX not system", del("INBOX"), oe::ErrImapMailboxNameDoesNotExists()},
           {"delete shared root", del("Shared"), oe::ErrImapMailboxSharedFolderRoot()},
           {"delete missing", del("Nope"), oe::ErrImapMailboxNameDoesNotExists()},
           {"delete with child", del("a.b"), oe::ErrImapMailboxHasSubfolder()},
           {"delete not empty", del("Full"), oe::ErrImapMailboxNotEmpty()},
           {"delete look-alikes only", del("p.b"), {}},
           {"rename bad old", ren("a^", "z"), oe::ErrImapMailboxInvalidName()},
           {"rename bad new", ren("Work", "z^"), oe::ErrImapMailboxInvalidName()},
           {"rename from root", ren("Shared", "z"), oe::ErrImapMailboxSharedFolderRoot()},
           {"rename to root", ren("Work", "Shared"), oe::ErrImapMailboxSharedFolderRoot()},
           {"rename system", ren("Sent", "z"), oe::ErrImapMailboxSystemFolder()},
           {"rename missing", ren("Nope", "z"), oe::ErrImapMailboxNameDoesNotExists()},
           {"rename onto existing", ren("Work", "Full"), oe::ErrImapMailboxNameExists()},
           {"rename to empty level", ren("Work", "zz..r"), oe::ErrImapMailboxInvalidName()},
           {"rename to itself", ren("Work", ".Work"), oe::ErrImapMailboxNameExists()},
           {"rename to inbox", ren("Work", "iNbOx"), oe::ErrImapMailboxNameExists()},
           // A folder below the target would be overwritten by a folder below the source.
           {"rename inferior onto existing", ren("a", "q"), oe::ErrImapMailboxNameExists()},
           {"rename into itself", ren("a", "a.b.c.d"), oe::ErrImapMailboxNameExists()},
           {"select bad", sel("x^"), oe::ErrImapMailboxInvalidName()},
           {"select root", sel("Shared"), oe::ErrImapMailboxSharedFolderRoot()},
           {"select shared below root", sel("Shared.Team"), {}},
           {"select missing", sel("Nope"), oe::ErrImapMailboxNameDoesNotExists()},
           {"examine root", exa("Shared"), oe::ErrImapMailboxSharedFolderRoot()},
           {"examine missing", exa("Nope"), oe::ErrImapMailboxNameDoesNotExists()},
           {"subscribe bad", sub("^"), oe::ErrImapMailboxInvalidName()},
           {"subscribe missing", sub("Nope"), oe::ErrImapMailboxNameDoesNotExists()},
           {"subscribe twice", sub("Work"), oe::ErrImapMailboxAlreadySubscribed()},
           {"subscribe inbox", sub("inbox"), {}},
           {"unsubscribe system", unsub("Sent"), oe::ErrImapMailboxSystemFolder()},
           {"unsubscribe missing", unsub("Nope"), oe::ErrImapMailboxNameDoesNotExists()},
           {"unsubscribe never subscribed", unsub("Full"), oe::ErrImapMailboxNotSubscribed()},
           {"status bad", status("^"), oe::ErrImapMailboxInvalidName()},
           {"status root", status("Shared"), oe::ErrImapMailboxSharedFolderRoot()},
           {"status missing", status("Nope"), oe::ErrImapMailboxNameDoesNotExists()},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    env.storage->Answer("have_shared_folders", true);
    env.storage->Answer("get_shared_folder_root", std::string("Shared"));
    // p.bc and x.p.b.c only look like folders below p.b: one lacks the separator after the name,
    // the other has it in the middle. Deleting p.b must therefore succeed.
    env.box->AddFolders({"Sent", "Work", "Full", "a", "a.b", "a.b.c", "p", "p.b", "x.p.b.c", "p.bc", "q", "q.b",
                         "Shared", "Shared.Team"});
    // One message is enough to make Full refuse deletion.
    env.box->Put("Full", "Subject: x\r\n\r\n");
    env.box->systemFolders = {"Sent"};
    // Sent is subscribed too, so refusing to unsubscribe it can come only from the system folder
    // check. Full is left out to get the answer for a folder never subscribed.
    env.box->subscribed = {"Work", "Sent"};
    auto mb = env.Open();
    // Taken after Open, so the comparison below sees only what the operation itself changed.
    auto before = env.box->order;
    auto s = c.op(*mb, env.ctx);
    // A default-made Error is false, which marks the cases that are to succeed.
    if (!c.want) {
      EXPECT_TRUE(s) << Txt(s.error());
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(commerr::Is(s.error(), c.want)) << Txt(s.error());
      EXPECT_EQ(env.box->order, before) << "a refused operation changed the folders";
    }
    mb->Close(env.ctx);
    // Holds for refusals as well: deleting Full opens the folder to count its messages and must
    // close it again before answering.
    EXPECT_EQ(env.box->openObjects, 0);
  }
}

// The outer separators are trimmed first, so three levels remain. The existing a is asked for
// again, yet it appears only once in the resulting order.
TEST(MBoxFolders, CreateMakesParentsFirst) {
  Env env;
  env.box->AddFolders({"a"});
  auto mb = env.Open();
  env.box->log.clear();
  ASSERT_TRUE(mb->AddFolder(env.ctx, ".a.b.c."));
  EXPECT_EQ(env.box->Logged("AddFolder"), (std::vector<std::string>{"AddFolder a", "AddFolder a.b", "AddFolder a.b.c"}));
  EXPECT_EQ(env.box->order, (std::vector<std::string>{"a", "a.b", "a.b.c"}));
  // A failing parent ends it; what was created stays.
  env.box->fail["AddFolder x.y"] = commerr::New("mkdir failed");
  // x is made, x.y fails, and x.y.z is no longer attempted; the storage's own error text reaches
  // the caller.
  auto s = mb->AddFolder(env.ctx, "x.y.z");
  ASSERT_FALSE(s);
  EXPECT_EQ(Txt(s.error()), "mkdir failed");
  EXPECT_TRUE(env.box->folders.contains("x"));
  EXPECT_FALSE(env.box->folders.contains("x.y.z"));
  mb->Close(env.ctx);
}

// Deleting the selected folder must clear Selected, deleting another one must not touch it.
TEST(MBoxFolders, DeleteForgetsTheSelection) {
  Env env;
  env.box->AddFolders({"Old", "Other"});
  auto mb = env.Open();
  ASSERT_TRUE(mb->SelectFolder(env.ctx, "Old", false));
  ASSERT_TRUE(mb->RemoveFolder(env.ctx, "Old"));
  EXPECT_FALSE(mb->Selected);
  EXPECT_FALSE(env.box->folders.contains("Old"));
  // Another selection stays.
  ASSERT_TRUE(mb->SelectFolder(env.ctx, "Other", false));
  // Old is put back so that it can be deleted a second time, now while Other is selected.
  env.box->AddFolders({"Old"});
  ASSERT_TRUE(mb->RemoveFolder(env.ctx, "Old"));
  ASSERT_TRUE(mb->Selected);
  EXPECT_EQ(mb->Selected->GetName(env.ctx), "Other");
  // A storage that lists INBOX among its system folders.
  env.box->systemFolders = {"INBOX"};
  // The name is normalized to INBOX and the system folder check comes first; without that entry
  // the answer would be that the folder does not exist.
  EXPECT_TRUE(commerr::Is(mb->RemoveFolder(env.ctx, "inbox").error(), oe::ErrImapMailboxSystemFolder()));
  mb->Close(env.ctx);
  EXPECT_EQ(env.box->openObjects, 0);
}

// Storages that rename one folder at a time get every inferior renamed;
// storages that move a subtree with its folder are not asked twice.
TEST(MBoxFolders, RenameTakesInferiorsAlong) {
  // Ten runs: both kinds of storage, each with no selection, the renamed folder, a child, a
  // grandchild and an unrelated folder selected.
  for (bool tree : {false, true})
  for (std::string selected : {"", "a", "a.x", "a.x.y", "other"}) {
    SCOPED_TRACE(selected + (tree ? " tree" : ""));
    Env env;
    env.box->renameMovesTree = tree;
    env.box->AddFolders({"a", "a.x", "a.x.y", "other"});
    env.box->Put("a.x.y", "Subject: deep\r\n\r\n");
    auto mb = env.Open();
    if (!selected.empty()) {
      ASSERT_TRUE(mb->SelectFolder(env.ctx, selected, false));
    }
    // Selecting has logged calls of its own, which are dropped here.
    env.box->log.clear();
    ASSERT_TRUE(mb->RenameFolder(env.ctx, "a", "b.c"));
    if (tree) {
      // Moving a.x took a.x.y along, so the fresh list no longer has a.x.y and its rename is
      // skipped. The folder a itself always comes last.
      EXPECT_EQ(env.box->Logged("RenameFolder"),
                (std::vector<std::string>{"RenameFolder a.x b.c.x", "RenameFolder a b.c"}));
    } else {
      EXPECT_EQ(env.box->Logged("RenameFolder"), (std::vector<std::string>{"RenameFolder a.x b.c.x",
                                                                         "RenameFolder a.x.y b.c.x.y",
                                                                         "RenameFolder a b.c"}));
    }
    // Both kinds of storage end alike. Renamed folders keep their places in the order, and b
    // stands last because it was newly made as the superior of b.c.
    EXPECT_EQ(env.box->order, (std::vector<std::string>{"b.c", "b.c.x", "b.c.x.y", "other", "b"}));
    // b.c is not created, as it comes from renaming a.
    EXPECT_EQ(env.box->Logged("AddFolder"), (std::vector<std::string>{"AddFolder b"}));
    // The message shows that the folder moved with its content and was not made anew.
    EXPECT_EQ(env.box->Data("b.c.x.y").msgs.size(), 1u);
    EXPECT_FALSE(env.box->folders.contains("a"));
    // A renamed selected folder stays selected under its new name.
    std::string want = selected == "a" ? "b.c" : selected == "a.x" ? "b.c.x" : selected == "a.x.y" ? "b.c.x.y" : selected;
    if (selected.empty()) {
      EXPECT_FALSE(mb->Selected);
    } else {
      ASSERT_TRUE(mb->Selected);
      // An unrelated selection keeps its name, a moved one is reopened under the new name.
      EXPECT_EQ(mb->Selected->GetName(env.ctx), want);
    }
    mb->Close(env.ctx);
    EXPECT_EQ(env.box->openObjects, 0);
  }
}

// Follows one mailbox through a select, an examine, a NOOP, a refused select and a failed one;
// each step builds on the selection the step before left.
TEST(MBoxFolders, SelectExamineNoop) {
  Env env;
  env.box->AddFolders({"Work"});
  env.box->Put("Work", "a", {"\\Seen"});
  env.box->Put("Work", "b");
  env.box->recent = 1;
  auto mb = env.Open();
  env.box->log.clear();
  auto info = mb->SelectFolder(env.ctx, "Work", false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Uidvalidity, 17u);
  EXPECT_EQ(info->Exists, 2u);
  EXPECT_EQ(info->Uidnext, 3u);
  // For SELECT this is the position of the first unseen message, not a count: the first message is
  // seen, so the second gives 2.
  EXPECT_EQ(info->Unseen, 2u);
  EXPECT_EQ(info->Recent, 1u);
  // Selecting does not fill these two; as both are unsigned, one sum checks them together.
  EXPECT_EQ(info->Deleted + info->Size, 0u);
  // The full log fixes the order as well: the folder is looked up in the list before it is opened,
  // made writable before its data is read, and the recent state is ended because keepRecent was
  // false.
  EXPECT_EQ(env.box->log, (std::vector<std::string>{"ListFolders", "GetFolder Work", "SetReadOnly Work off",
                                                     "GetUidValidity Work", "GetCurrentMsgCount Work",
                                                     "GetUidNext Work", "GetFirstUnseenNum Work",
                                                     "CheckRecent Work end"}));
  // EXAMINE keeps the recent state and makes the selection read-only; the old selection is closed.
  env.box->log.clear();
  ASSERT_TRUE(mb->ExamineFolder(env.ctx, "INBOX"));
  // The very same object is selected, not a second one opened for INBOX.
  EXPECT_EQ(mb->Selected, mb->Inbox);
  EXPECT_TRUE(mb->Selected->IsReadOnly(env.ctx));
  // Replacing the selection closes Work exactly once.
  EXPECT_EQ(env.box->Logged("Close"), (std::vector<std::string>{"Close Work"}));
  EXPECT_EQ(env.box->Logged("CheckRecent"), (std::vector<std::string>{"CheckRecent INBOX keep"}));
  // INBOX is opened without a look at the folder list.
  EXPECT_EQ(env.box->Logged("ListFolders"), std::vector<std::string>{});
  env.box->log.clear();
  // The NOOP of an examined folder takes no message's recent state either.
  ASSERT_TRUE(mb->SelectedNoop(env.ctx));
  EXPECT_EQ(env.box->Logged("CheckRecent"), (std::vector<std::string>{"CheckRecent INBOX keep"}));
  // A failed check keeps the selection; a failed open leaves none.
  EXPECT_FALSE(mb->SelectFolder(env.ctx, "Nope", false));
  // Nope is refused by the folder list, before the old selection is given up.
  EXPECT_EQ(mb->Selected, mb->Inbox);
  env.box->fail["GetFolder Work"] = commerr::New("open failed");
  EXPECT_FALSE(mb->SelectFolder(env.ctx, "Work", false));
  // Here the name passed the checks, so the old selection was already closed when opening Work
  // failed.
  EXPECT_FALSE(mb->Selected);
  mb->Close(env.ctx);
  EXPECT_EQ(env.box->openObjects, 0);
}

// The leading separator in ".Work" is trimmed, so it removes the subscription made as "Work". A
// failure of the storage is handed on with its text unchanged.
TEST(MBoxFolders, SubscribeAndUnsubscribe) {
  Env env;
  env.box->AddFolders({"Work"});
  auto mb = env.Open();
  ASSERT_TRUE(mb->SubscribeFolder(env.ctx, "Work"));
  EXPECT_EQ(env.box->subscribed, (std::vector<std::string>{"Work"}));
  ASSERT_TRUE(mb->UnsubscribeFolder(env.ctx, ".Work"));
  EXPECT_TRUE(env.box->subscribed.empty());
  env.box->fail["Subscribe"] = commerr::New("db down");
  EXPECT_EQ(Txt(mb->SubscribeFolder(env.ctx, "Work").error()), "db down");
  mb->Close(env.ctx);
}

// Writes each entry as one line: attributes in parentheses, separator, name. It reads the first
// element of the second and third list, so neither may be empty.
std::string Render(const std::vector<ListEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string attrs;
    for (const auto& a : e[0]) attrs += (attrs.empty() ? "" : " ") + a;
    out += "(" + attrs + ") " + e[1][0] + " " + e[2][0] + "\n";
  }
  return out;
}

// The expected text also fixes the order, INBOX first and then the storage's order, and the
// quoting of names with a blank or a quote.
TEST(MBoxList, PatternsAndAttributes) {
  struct Case {
    std::string sep, ref, pattern, want;
  };
  // "%" stops at the separator, so Work.2024 and Shared.Team are missing from the first case.
  // Quotes around reference and pattern are dropped, "?" is an ordinary character, and matching is
  // case-sensitive, so inbox does not find INBOX. A case without a match expects the single entry
  // with the empty name.
  for (const auto& c : std::vector<Case>{
           {".", "", "%", "(\\HasNoChildren) \".\" INBOX\n(\\HasNoChildren \\Sent) \".\" Sent\n"
                          "(\\HasChildren) \".\" Work\n(\\HasNoChildren) \".\" \"My Mail\"\n"
                          "(\\HasNoChildren) \".\" Plain\n(\\Noselect \\HasChildren) \".\" Shared\n"
                          "(\\HasNoChildren) \".\" a(b)\n(\\HasNoChildren) \".\" \"q\\\"t\"\n"},
           {".", "", "*Work*", "(\\HasChildren) \".\" Work\n(\\HasNoChildren) \".\" Work.2024\n"},
           {".", "\"Work\"", "\"*\"", "(\\HasChildren) \".\" Work\n(\\HasNoChildren) \".\" Work.2024\n"},
           {".", "", "Work.%", "(\\HasNoChildren) \".\" Work.2024\n"},
           {".", "", "Shared.*", "(\\HasNoChildren) \".\" Shared.Team\n"},
           {".", "", "a(b)", "(\\HasNoChildren) \".\" a(b)\n"},
           {".", "", "a?b", "(\\Noselect) \".\" \"\"\n"},
           {".", "", "", "(\\Noselect) \".\" \"\"\n"},
           {".", "", "inbox", "(\\Noselect) \".\" \"\"\n"},
           {".", "Nope", "*", "(\\Noselect) \".\" \"\"\n"},
           // With "/" the dot is only a dot.
           {"/", "", "Work.%", "(\\HasNoChildren) \"/\" Work.2024\n"},
           {"/", "", "Work/%", "(\\Noselect) \"/\" \"\"\n"},
       }) {
    SCOPED_TRACE(c.sep + " " + c.ref + " " + c.pattern);
    Env env;
    ASSERT_TRUE(env.db->SetString(env.ctx, "IMAPPathSep", c.sep));
    env.storage->Answer("have_shared_folders", true);
    env.storage->Answer("get_shared_folder_root", std::string("Shared"));
    env.box->AddFolders({"Sent", "Work", "Work.2024", "My Mail", "Plain", "Shared", "Shared.Team", "a(b)", "q\"t"});
    // There is no Trash folder in the list, so its role must not bring up an entry.
    env.box->defaultFolders = {{"Sent", "Sent"}, {"Trash", "Trash"}};
    auto mb = env.Open();
    auto l = mb->ListFolders(env.ctx, c.ref, c.pattern);
    ASSERT_TRUE(l);
    EXPECT_EQ(Render(*l), c.want);
    mb->Close(env.ctx);
  }
}

// Unlike the plain listing, this one gives no children attributes, and no match gives an empty
// answer instead of an entry with an empty name.
TEST(MBoxList, Lsub) {
  struct Case {
    std::string pattern, want;
  };
  for (const auto& c : std::vector<Case>{
           {"*", "(\\Sent) \".\" Sent\n() \".\" Work.2024\n"},
           // Work is not subscribed but its subscribed Work.2024 is below it.
           {"%", "(\\Sent) \".\" Sent\n(\\Noselect) \".\" Work\n"},
           {"", ""},
           {"Nope", ""},
       }) {
    SCOPED_TRACE(c.pattern);
    Env env;
    env.box->AddFolders({"Sent", "Work", "Work.2024"});
    env.box->defaultFolders = {{"Sent", "Sent"}};
    // Gone has no folder behind it and must not show up. The result follows the folder order, Sent
    // before Work.2024, not the order of this list.
    env.box->subscribed = {"Work.2024", "Sent", "Gone"};
    auto mb = env.Open();
    auto l = mb->ListSubscribedFolders(env.ctx, "", c.pattern);
    ASSERT_TRUE(l);
    EXPECT_EQ(Render(*l), c.want);
    mb->Close(env.ctx);
  }
}

// The role is configured with a readable name while the storage lists the encoded one, so \Sent
// appears only if the name is encoded before the lookup.
TEST(MBoxList, ModifiedUtf7Roles) {
  Env env;
  env.box->AddFolders({"&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"});
  env.box->defaultFolders = {{"Sent", "Отправленные"}};
  auto mb = env.Open();
  // "&" is matched literally, which keeps INBOX out of the result.
  auto l = mb->ListFolders(env.ctx, "", "&*");
  ASSERT_TRUE(l);
  EXPECT_EQ(Render(*l), "(\\HasNoChildren \\Sent) \".\" &BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-\n");
  mb->Close(env.ctx);
}

// Checks that only requested items are filled, that the selection-free status call closes what it
// opened, and how failures are passed on.
TEST(MBoxStatus, ItemsAndFailures) {
  Env env;
  env.box->AddFolders({"Work"});
  env.box->Put("Work", "12345", {"\\Seen"});
  env.box->Put("Work", "678");
  env.box->recent = 2;
  env.storage->Answer("get_deleted_msg_count", uint64_t{4});
  auto mb = env.Open();
  // The unknown item is ignored and does not fail the request.
  auto s = mb->FolderStatus(env.ctx, "Work", {"MESSAGES", "UNSEEN", "BOGUS"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Exists, 2u);
  // In a status answer this is a count: one of the two messages lacks \Seen. SELECT gives a
  // message position under the same field.
  EXPECT_EQ(s->Unseen, 1u);
  // Items that were not asked for stay at zero, although the mailbox has values for them.
  EXPECT_EQ(s->Recent + s->Uidnext + s->Uidvalidity + s->Deleted + s->Size, 0u);
  s = mb->FolderStatus(env.ctx, "Work", {"RECENT", "UIDNEXT", "UIDVALIDITY", "SIZE", "DELETED"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Recent, 2u);
  EXPECT_EQ(s->Uidnext, 3u);
  EXPECT_EQ(s->Uidvalidity, 17u);
  // The sizes of both messages added up: 5 + 3 bytes.
  EXPECT_EQ(s->Size, 8u);
  EXPECT_EQ(s->Deleted, 4u);
  auto calls = env.storage->DoCalls("get_deleted_msg_count");
  // The first status call did not ask for DELETED, so only the second one reached the storage.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(::orvo::testing::memstorage::Arg<std::string>(calls[0].args, "path"), "Work");
  EXPECT_EQ(::orvo::testing::memstorage::Arg<std::string>(calls[0].args, "local_part"), "bob");
  // Only one of the two calls asked for RECENT, and it left the recent state in place.
  EXPECT_EQ(env.box->Logged("CheckRecent"), (std::vector<std::string>{"CheckRecent Work keep"}));
  // INBOX is not opened again; a failing item is returned, a failing close only logged.
  env.box->log.clear();
  ASSERT_TRUE(mb->FolderStatus(env.ctx, "inbox", {"MESSAGES"}));
  // The INBOX object already held by the MBox is used, whatever the case of the name given.
  EXPECT_TRUE(env.box->Logged("GetFolder").empty());
  env.box->fail["GetUidNext Work"] = commerr::New("db gone");
  // The folder is closed although its item failed; the count of open objects at the end would
  // otherwise be higher.
  EXPECT_EQ(Txt(mb->FolderStatus(env.ctx, "Work", {"UIDNEXT"}).error()), "db gone");
  env.box->fail["Close Work"] = commerr::New("close failed");
  EXPECT_TRUE(mb->FolderStatus(env.ctx, "Work", {"MESSAGES"}));
  env.box->fail.erase("Close Work");
  mb->Close(env.ctx);
  EXPECT_EQ(env.box->openObjects, 1);  // the Work object whose close failed
}

TEST(MBoxFolders, PlainList) {
  Env env;
  env.box->AddFolders({"Work", "INBOX.x"});
  // Makes the storage list INBOX itself, as some of its calls may or may not do, to show that the
  // entry is taken out.
  env.box->order.insert(env.box->order.begin(), "INBOX");
  auto mb = env.Open();
  auto l = mb->ListMboxFolders(env.ctx);
  ASSERT_TRUE(l);
  // Only the exact name is removed: INBOX.x begins alike and stays, and the order is unchanged.
  EXPECT_EQ(*l, (std::vector<std::string>{"Work", "INBOX.x"}));
  mb->Close(env.ctx);
}

}  // namespace
}  // namespace orvo::mailengine::mbox
