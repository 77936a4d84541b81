/*
 * Checks how the two text arguments of a STORE command are parsed: the operation word becomes an
 * op character and a silent flag, the flag text a list of names.
 */
#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

TEST(StoreText, OpsAndFlagLists) {
  struct Case {
    const char* op;
    char want;
    bool silent;
  };
  // Letter case does not matter, and a word that is no operation, such as "x", gives '?' and not a
  // replace.
  const Case cases[] = {{"", 0, false},        {"+", '+', false},         {"-", '-', false},
                        {"FLAGS", 0, false},   {"+flags.silent", '+', true}, {"-FLAGS.SILENT", '-', true},
                        {"x", '?', false},     {"FLAGS.silent", 0, true}};
  for (const auto& c : cases) {
    auto got = ParseStoreOp(c.op);
    EXPECT_EQ(got.op, c.want) << c.op;
    EXPECT_EQ(got.silent, c.silent) << c.op;
  }
  EXPECT_EQ(SplitFlagText("(\\Seen  $Forwarded)"), (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  EXPECT_EQ(SplitFlagText(""), (std::vector<std::string>{}));
  EXPECT_EQ(SplitFlagText("()"), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
