// Tests of the rule editors' folder choices over the mailbox engine and a scripted in-memory mailbox.
#include "ctl_ng/tools/folders.h"

#include <gtest/gtest.h>

#include "mailengine/mbox/env_test.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::ctl_ng::tools {
namespace {

using Choices = std::vector<FolderChoice>;
using Strs = std::vector<std::string>;

// bob@example.com's mailbox with the folders given (in listing order), the
// separator sep, and the shared-folder root root (none when empty).
struct Env : mailengine::mbox::memtest::Env {
  // Puts everything UserFolders reads into the in-memory engine: the separator and the INBOX label
  // as settings, the folders in the mailbox, the shared root as storage answers. Setting order as
  // well fixes the listing order, which the expectations on shared folders depend on.
  explicit Env(const Strs& folders, const std::string& root = "", const std::string& sep = ".") {
    EXPECT_TRUE(db->SetString(ctx, "IMAPPathSep", sep));
    EXPECT_TRUE(db->SetString(ctx, "WebInboxCn", "Входящие"));
    box->AddFolders(folders);
    box->order = folders;
    storage->Answer("have_shared_folders", !root.empty());
    storage->Answer("get_shared_folder_root", root);
  }
};

// Compares the whole list, so a missing, extra or misplaced choice fails. The sort is by bytes:
// "." comes before letters, which puts "..2023" ahead of "Archive", and Cyrillic labels in UTF-8
// follow Latin ones.
TEST(UserFolders, OwnFoldersSortedByLabelSharedOnesLast) {
  // The encoded names come from the same helper the code uses, so the cases check where the
  // encoded and the decoded form appear, not the encoding itself.
  const std::string root = "Общие", enc = helpers::ToImap4Utf7("Общие");
  const std::string team = enc + ".Team", ops = enc + ".Ops", deep = enc + ".Ops.Night";
  const std::string cyr = helpers::ToImap4Utf7("Проекты");
  struct Case {
    std::string name;
    Strs folders;
    std::string root, sep;
    Choices want;
  };
  const Case cases[] = {
      {"no folders", {}, "", ".", {{"Входящие", "INBOX"}}},
      {"children sort before letters",
       {"Sent", "Archive", "Archive.2023"},
       "",
       ".",
       {{"Входящие", "INBOX"}, {"..2023", "Archive.2023"}, {"Archive", "Archive"}, {"Sent", "Sent"}}},
      {"names decoded for the label, kept encoded as the value",
       {cyr, cyr + ".Q1"},
       "",
       ".",
       {{"Входящие", "INBOX"}, {"..Q1", cyr + ".Q1"}, {"Проекты", cyr}}},
      {"the shared root is no choice; shared folders last in listing order",
       {team, "Work", enc, ops, deep},
       root,
       ".",
       {{"Входящие", "INBOX"},
        {"Work", "Work"},
        {"Общие :: Team", team},
        {"Общие :: Ops", ops},
        {"Общие :: Ops :: Night", deep}}},
      {"without shared folders a folder named like a root is an own folder",
       {"Shared", "Shared.a"},
       "",
       ".",
       {{"Входящие", "INBOX"}, {"..a", "Shared.a"}, {"Shared", "Shared"}}},
      {"a separator of two characters",
       {"Shared", "Shared::a::b", "Proj::x", "Proj:y"},
       "Shared",
       "::",
       {{"Входящие", "INBOX"}, {"..x", "Proj::x"}, {"Proj:y", "Proj:y"}, {"Shared :: a :: b", "Shared::a::b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.folders, c.root, c.sep);
    // Counted after the setup and before the call, so that only a close made by UserFolders can
    // raise the number.
    const size_t closes = env.box->Logged("Close").size();
    auto got = UserFolders(env.ctx, "bob@example.com", false);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_GT(env.box->Logged("Close").size(), closes) << "the mailbox was left open";
  }
}

// "Private" sits in bob's mailbox and must not show up, which proves that the global list comes
// from the domain's storage. The answer names INBOX second, yet it has to come out first.
TEST(UserFolders, GlobalListsTheDomainsSystemFolders) {
  Env env({"Private"});
  env.storage->Answer("get_system_folders", Strs{"Trash", "INBOX", "Drafts", "Archive.Old"});
  auto got = UserFolders(env.ctx, "example.com", true);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Choices{{"Входящие", "INBOX"}, {"..Old", "Archive.Old"}, {"Drafts", "Drafts"}, {"Trash", "Trash"}}));
}

// Covers a listing that fails after the mailbox was opened, where the close must still happen, and
// a domain without a storage.
TEST(UserFolders, FailuresReturnTheError) {
  {
    Env env({"A"});
    // Makes the scripted mailbox fail at the listing step, the point between opening and closing.
    env.box->fail["ListFolders"] = commerr::New("listing broke");
    const size_t closes = env.box->Logged("Close").size();
    auto got = UserFolders(env.ctx, "bob@example.com", false);
    // Has to stop the test here on success, because the next line reads the error.
    ASSERT_FALSE(got);
    EXPECT_EQ(mailengine::mbox::memtest::Txt(got.error()), "listing broke");
    EXPECT_GT(env.box->Logged("Close").size(), closes) << "the mailbox was left open after a failed listing";
  }
  {
    Env env({});
    auto got = UserFolders(env.ctx, "nobody.example", true);  // no storage serves the domain
    EXPECT_FALSE(got);
  }
}

TEST(UserFolders, SharedRootOfAnAddressOrADomain) {
  Env env({}, "Общие");
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "Общие"},     {"bob@example.com", "Общие"}, {"bob@EXAMPLE.Com", "Общие"},
      {"bob@example.com@x", "Общие"}, {"bob@other.org", ""},        {"other.org", ""},
  };
  for (const auto& [who, root] : cases) EXPECT_EQ(SharedFoldersPrefix(env.ctx, who), root) << who;
}

}  // namespace
}  // namespace orvo::ctl_ng::tools
