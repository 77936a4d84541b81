/*
 * Turns the operation and flag text of an IMAP STORE into a StoreOp and a list of names, and walks
 * the chosen messages to apply them. The iterator hands each message to the FlagChanger when its
 * value is asked for, and words the reply from what comes back.
 */
#include "plugins/modules/mailstorage/maildir/mbox/store.h"

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/msg/filerw.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The flags change in Val, not in Next: a message whose Val is not called is not handed to the
// changer, and a second call runs the changer again.
class storeFlagsIter : public orvotypes::ImapStoreFlagsIter {
 public:
  storeFlagsIter(uids::InfoIter it, FlagChanger change, char op, std::vector<std::string> names, bool uid, bool silent,
                 bool missed)
      : it_(std::move(it)), change_(std::move(change)), op_(op), names_(std::move(names)), uid_(uid), silent_(silent),
        missed_(missed) {}

  Status Close(const Context&) override {
    it_.Close();
    names_.clear();
    return Ok();
  }

  bool Next(const Context&) override { return it_.Next(); }

  Result<orvotypes::ImapStoreVal> Val(const Context& ctx) override {
    const auto& rec = it_.Val();
    auto r = change_(ctx, *rec, op_, names_);
    if (!r) {
      // A message that is gone does not stop the walk: it yields an empty text and is remembered
      // for MissedSome, whose answer is therefore settled only after the last Val.
      if (msg::IsGone(r.error())) {
        missed_ = true;
        return orvotypes::ImapStoreVal{rec->Num, ""};
      }
      return commerr::Fail(r.error());
    }
    if (silent_ || r->count <= 0) return orvotypes::ImapStoreVal{rec->Num, ""};
    std::string names = fmt::format("{}", fmt::join(r->names, " "));
    if (uid_) return orvotypes::ImapStoreVal{rec->Num, fmt::format("UID {} FLAGS ({})", rec->Uid, names)};
    return orvotypes::ImapStoreVal{rec->Num, fmt::format("FLAGS ({})", names)};
  }

  bool MissedSome() const override { return missed_; }

 private:
  uids::InfoIter it_;
  FlagChanger change_;
  char op_;
  std::vector<std::string> names_;
  bool uid_;
  bool silent_;
  bool missed_;
};

}  // namespace

// "+flags.silent" becomes "+FLAGS" with silent set, hence '+'; ".SILENT" alone gives op 0. An
// unknown word raises no error but gives '?', for the caller to check.
StoreOp ParseStoreOp(std::string_view op) {
  StoreOp out;
  std::string u = Upper(op);
  if (u.ends_with(".SILENT")) {
    out.silent = true;
    u.resize(u.size() - 7);
  }
  if (u == "" || u == "FLAGS") {
    out.op = 0;
  } else if (u == "+" || u == "+FLAGS") {
    out.op = '+';
  } else if (u == "-" || u == "-FLAGS") {
    out.op = '-';
  } else {
    out.op = '?';
  }
  return out;
}

// " (\Seen  \Deleted) " gives two names, since the empty piece between doubled spaces is dropped;
// "()" and blank text give an empty list. Only one outer pair of parentheses is removed, and a tab
// between names does not split them.
std::vector<std::string> SplitFlagText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    auto sp = text.find(' ', start);
    auto piece = text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

std::shared_ptr<orvotypes::ImapStoreFlagsIter> NewStoreIter(uids::InfoIter it, FlagChanger change, char op,
                                                            std::vector<std::string> names, bool uid, bool silent,
                                                            bool missed) {
  return std::make_shared<storeFlagsIter>(std::move(it), std::move(change), op, std::move(names), uid, silent, missed);
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
