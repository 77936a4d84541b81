/*
 * Checks message files on a real temporary directory. The parameterised MsgFile tests run the
 * shared behaviour once per variant: creation, positions, vanished files, flags. The two plain
 * test groups use tables of cases instead, one for what Close, ReOpen and Destroy do on closed or
 * removed files, one for links and paths that leave the root. Results are compared with the disk
 * through separate streams, not only through the object under test.
 */
#include "plugins/modules/smtpqueue/msgfile/msgfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/testctx.h"

namespace orvo::plugins::modules::smtpqueue::msgfile {
namespace {

namespace fs = std::filesystem;
using RW = std::shared_ptr<orvotypes::MessageReaderWriter>;

// Creates the file or replaces its content; the temporary stream closes at the end of the
// statement, so the data is on the path before the next step.
void WriteFile(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const char* VariantName(Variant v) { return v == Variant::kSpool ? "spool" : "maildir"; }

// GoogleTest builds a new fixture for each test and parameter, so every run starts in its own
// directory and file names can repeat between tests.
class MsgFile : public ::testing::TestWithParam<Variant> {
 protected:
  std::string P(const std::string& rel) { return (fs::path(dir_.path()) / rel).string(); }
  // Takes the bare name from the path and the variant from the test parameter, so a test body
  // names neither.
  Result<RW> Open(const std::string& path, OpenMode mode, const std::string& root = "") {
    return NewFileReaderWriter(ctx_, path, fs::path(path).filename().string(), mode, GetParam(), root);
  }
  orvo::testing::TempDir dir_;
  Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Variants, MsgFile, ::testing::Values(Variant::kSpool, Variant::kMaildir),
                         [](const auto& info) { return std::string(VariantName(info.param)); });

TEST_P(MsgFile, NewFileIsEmptyPrivateAndExclusive) {
  const std::string path = P("new.msg");
  // With the umask cleared, the mode found below comes from the open call alone and is not
  // narrowed by the environment. The old mask is put back before any assertion can leave the test.
  mode_t old = ::umask(0);
  auto rw = Open(path, OpenMode::kNew);
  ::umask(old);
  ASSERT_TRUE(rw) << rw.error().Text();
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(*(*rw)->Size(), 0);
  EXPECT_EQ((*rw)->FileName(), "new.msg");
  EXPECT_EQ((*rw)->Name(), path);
  EXPECT_TRUE((*rw)->GetFlags().empty());

  ASSERT_TRUE((*rw)->Write("Subject: x\r\n\r\nbody\r\n"));
  ASSERT_TRUE((*rw)->Sync());
  // Ten bytes of "Subject: x", two line ends of 2, "body" with 4 and a last line end of 2 make 20.
  EXPECT_EQ(*(*rw)->Size(), 20);
  // The write left the position at 20, where ReadAll would return nothing.
  ASSERT_TRUE((*rw)->Seek(0, SEEK_SET));
  EXPECT_EQ(*(*rw)->ReadAll(), "Subject: x\r\n\r\nbody\r\n");
  ASSERT_TRUE((*rw)->Close());
  EXPECT_EQ(ReadFile(path), "Subject: x\r\n\r\nbody\r\n");

  // A name already taken is never opened as a new file.
  auto again = Open(path, OpenMode::kNew);
  // EEXIST is traced like other open failures but must not count as gone, and the content from the
  // first writer has to survive.
  ASSERT_FALSE(again);
  EXPECT_TRUE(commerr::IsTracedError(again.error()));
  EXPECT_FALSE(IsGone(again.error()));
  EXPECT_EQ(ReadFile(path), "Subject: x\r\n\r\nbody\r\n");
}

TEST_P(MsgFile, ExistingFileKeepsContentAndPosition) {
  const std::string path = P("old.msg");
  WriteFile(path, "0123456789");
  auto rw = Open(path, OpenMode::kExisting);
  ASSERT_TRUE(rw) << rw.error().Text();
  char buf[4];
  // Moves the position to 4; the following checks rely on one shared position for reads, writes
  // and seeks.
  EXPECT_EQ(*(*rw)->Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Two before the end of a 10-byte file is 8, which leaves "89" for ReadAll and puts the position
  // at the end for the EOF check.
  EXPECT_EQ(*(*rw)->Seek(-2, SEEK_END), 8);
  EXPECT_EQ(*(*rw)->ReadAll(), "89");
  auto eof = (*rw)->Read(buf, 4);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(commerr::Is(eof.error(), orvotypes::ErrEOF()));
  // Writing does not truncate: it overwrites at the position.
  ASSERT_TRUE((*rw)->Seek(2, SEEK_SET));
  ASSERT_TRUE((*rw)->Write("ab"));
  // Started at 2 and wrote 2 bytes, so the position is 4 and bytes 2 and 3 are now "ab".
  EXPECT_EQ(*(*rw)->Seek(0, SEEK_CUR), 4);
  EXPECT_FALSE((*rw)->Seek(-1, SEEK_SET));
  // ReOpen starts again at position 0 on the same path.
  ASSERT_TRUE((*rw)->ReOpen());
  EXPECT_EQ(*(*rw)->ReadAll(), "01ab456789");
  ASSERT_TRUE((*rw)->Close());
  EXPECT_EQ(ReadFile(path), "01ab456789");
}

TEST_P(MsgFile, VanishedFileIsAnErrorNeverAnEmptyFile) {
  const std::string path = P("gone.msg");
  auto rw = Open(path, OpenMode::kExisting);
  ASSERT_FALSE(rw);
  EXPECT_TRUE(IsGone(rw.error())) << rw.error().Text();
  EXPECT_TRUE(commerr::IsTracedError(rw.error()));
  EXPECT_FALSE(fs::exists(path));

  // ReOpen after someone else removed the file does not bring it back.
  WriteFile(path, "x");
  auto open = Open(path, OpenMode::kExisting);
  ASSERT_TRUE(open);
  // The open descriptor still refers to the removed file, so only an open by path, as ReOpen does,
  // notices the loss.
  fs::remove(path);
  auto st = (*open)->ReOpen();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsGone(st.error()));
  // Both variants report the same cause, but only kSpool adds a trace when ReOpen fails to open.
  EXPECT_EQ(commerr::IsTracedError(st.error()), GetParam() == Variant::kSpool);
  EXPECT_FALSE(fs::exists(path));

  // Other open failures are not "gone".
  auto dir = Open(dir_.path(), OpenMode::kExisting);
  // A directory cannot be opened for writing, so this fails with EISDIR instead of ENOENT.
  ASSERT_FALSE(dir);
  EXPECT_FALSE(IsGone(dir.error()));
}

// Close, Destroy and ReOpen of a closed file, and Destroy of a removed one:
// where the variants differ.
TEST(MsgFileLifecycle, VariantsDiffer) {
  // Each flag states the expected outcome of one step below, so a change in one variant's contract
  // is a change in its row.
  struct Case {
    Variant variant;
    bool close_twice_ok;
    bool reopen_closed_ok;        // ReOpen after Close opens the file again
    bool destroy_closed_removes;  // Destroy after Close removes the file
    bool destroy_gone_ok;         // Destroy of an open file already removed
  };
  const Case cases[] = {
      {Variant::kSpool, true, true, true, true},
      {Variant::kMaildir, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(VariantName(c.variant));
    orvo::testing::TempDir dir;
    const auto ctx = Context::Background();
    const std::string path = (fs::path(dir.path()) / "life.msg").string();
    // Dereferences the result without a check, so the file has to exist before each call.
    auto open = [&] { return *NewFileReaderWriter(ctx, path, "life.msg", OpenMode::kExisting, c.variant); };
    WriteFile(path, "data");

    {
      auto rw = open();
      ASSERT_TRUE(rw->Close());
      auto st = rw->Close();
      EXPECT_EQ(st.has_value(), c.close_twice_ok);
      if (!st) {
        EXPECT_TRUE(commerr::Is(st.error(), ErrFileClosed()));
        EXPECT_FALSE(commerr::IsTracedError(st.error()));
      }
      // The closed object holds -1 as its descriptor, and read fails on that with EBADF.
      EXPECT_FALSE(rw->ReadAll());  // reading a closed file fails either way

      auto re = rw->ReOpen();
      EXPECT_EQ(re.has_value(), c.reopen_closed_ok);
      if (re) {
        EXPECT_EQ(*rw->ReadAll(), "data");
        // Closed again so that both variants reach Destroy with a closed file; for kMaildir the
        // failed ReOpen has left it closed.
        ASSERT_TRUE(rw->Close());
      } else {
        // The cause is the Close inside ReOpen. Unlike a direct second Close, it arrives traced.
        EXPECT_TRUE(commerr::Is(re.error(), ErrFileClosed()));
        EXPECT_TRUE(commerr::IsTracedError(re.error()));
      }

      auto d = rw->Destroy();
      EXPECT_EQ(d.has_value(), c.destroy_closed_removes);
      // For kMaildir the refused Destroy must leave the file in place, not merely report an error.
      EXPECT_EQ(fs::exists(path), !c.destroy_closed_removes);
      if (!d) {
        EXPECT_TRUE(commerr::Is(d.error(), ErrFileClosed()));
      }
    }
    {
      // Written anew because the kSpool run has just removed it; for kMaildir this overwrites the
      // file that stayed.
      WriteFile(path, "data");
      auto rw = open();
      ASSERT_TRUE(rw->Destroy());
      EXPECT_FALSE(fs::exists(path));
    }
    {
      WriteFile(path, "data");
      auto rw = open();
      // Removes the path behind the object's back while it is still open, so Close succeeds and
      // the removal step alone decides the result.
      fs::remove(path);
      EXPECT_EQ(rw->Destroy().has_value(), c.destroy_gone_ok);
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_P(MsgFile, FlagsAndParams) {
  auto rw = *Open(P("f.msg"), OpenMode::kNew);
  rw->SetFlags({"\\Seen", "$Label1"});
  EXPECT_EQ(rw->GetFlags(), (std::vector<std::string>{"\\Seen", "$Label1"}));
  // SetFlags replaces the whole list, so an empty list clears it.
  rw->SetFlags({});
  EXPECT_TRUE(rw->GetFlags().empty());
  auto p = rw->Params();
  EXPECT_TRUE(p.empty());
  // Changing the returned map must not show up in the next call, which builds its own.
  p["x"] = 1;
  EXPECT_TRUE(rw->Params().empty());
}

TEST(MsgFileLinks, SymbolicLinks) {
  orvo::testing::TempDir tmp;
  auto P = [&](const std::string& rel) { return (fs::path(tmp.path()) / rel).string(); };
  const auto ctx = Context::Background();
  fs::create_directories(P("dom/user/cur"));
  fs::create_directories(P("outside"));
  WriteFile(P("outside/secret"), "real");
  WriteFile(P("dom/user/cur/real"), "real");
  fs::create_symlink(P("outside/secret"), P("dom/user/cur/link"));
  // The links lead out of the root in two ways: link is the last element of a path, evil a
  // directory in the middle of one.
  fs::create_directory_symlink(P("outside"), P("dom/evil"));
  const std::string root = P("dom");

  // An empty root means the path is opened as named, so only the variant's flags guard the last
  // element.
  struct Case {
    const char* name;
    Variant variant;
    std::string path;
    std::string root;
    bool ok;
  };
  const Case cases[] = {
      {"plain file beneath root", Variant::kMaildir, P("dom/user/cur/real"), root, true},
      {"plain file, no root", Variant::kMaildir, P("dom/user/cur/real"), "", true},
      {"root given with a trailing slash", Variant::kMaildir, P("dom/user/cur/real"), root + "/", true},
      {"the root itself is no message file", Variant::kMaildir, root, root, false},
      {"last element a link, root", Variant::kMaildir, P("dom/user/cur/link"), root, false},
      {"last element a link, no root", Variant::kMaildir, P("dom/user/cur/link"), "", false},
      {"linked directory inside root", Variant::kMaildir, P("dom/evil/secret"), root, false},
      {"dot-dot out of root", Variant::kMaildir, P("dom/../outside/secret"), root, false},
      {"path outside root", Variant::kMaildir, P("outside/secret"), root, false},
      // Spool files lie in the store's own directory and are opened as named.
      {"spool: last element a link", Variant::kSpool, P("dom/user/cur/link"), "", true},
      {"spool: linked directory", Variant::kSpool, P("dom/evil/secret"), "", true},
  };
  for (const auto& c : cases) {
    auto rw = NewFileReaderWriter(ctx, c.path, "x", OpenMode::kExisting, c.variant, c.root);
    EXPECT_EQ(rw.has_value(), c.ok) << c.name << (rw ? "" : ": " + rw.error().Text());
    if (rw) {
      // Both the plain file and the link's target hold "real", so one check serves every case that
      // opens.
      EXPECT_EQ(*(*rw)->ReadAll(), "real") << c.name;
      ASSERT_TRUE((*rw)->Close());
    }
  }
  // A new file beneath the root through a linked directory is refused and not made.
  EXPECT_FALSE(NewFileReaderWriter(ctx, P("dom/evil/new"), "new", OpenMode::kNew, Variant::kMaildir, root));
  // The refusal alone is not enough: a file created before the error would show up here, behind
  // the link.
  EXPECT_FALSE(fs::exists(P("outside/new")));
  // The same call on a path with no link in it succeeds, which shows that the refusal above is due
  // to the link and not to creation beneath a root.
  auto made = NewFileReaderWriter(ctx, P("dom/user/cur/new"), "new", OpenMode::kNew, Variant::kMaildir, root);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(fs::exists(P("dom/user/cur/new")));
}

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::msgfile
