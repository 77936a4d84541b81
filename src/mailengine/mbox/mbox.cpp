/*
 * Opens the mailbox of an address, measures its usage against the quota, reads and saves the
 * user's rules and stores delivered mail. NewMBox fetches the INBOX object from the domain's
 * storage, and usage, rules and delivery all work through that object and the folders it opens.
 * Close drops it, so usage and delivery need a mailbox that is still open, while the rule methods
 * answer with an error. Delivery runs through storeCopy once per target folder, and the key made
 * by DeliveryKey lets a repeated attempt recognise copies already there.
 */
#include "mailengine/mbox/mbox.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "mailengine/mbox/quota/quota.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvosettings/settings.h"
#include "rules/rules_options/rules_options.h"
#include "util/util.h"

namespace orvo::mailengine::mbox {

namespace ms = plugins::actions::mailstorage;

namespace {

// The key of copy number copy (0 the main one, i the (i-1)th extra folder)
// of a queued message for its recipient: hashed, so that the folder keeps no
// address. Mail without a queue id gets none and is stored every time.
std::string DeliveryKey(const orvotypes::DeliveryItem& item, std::size_t copy) {
  if (item.MID.empty()) return "";
  // The line breaks keep the fields apart, so that "q1" with "2x" does not give the same text as
  // "q12" with "x".
  std::string text = fmt::format("{}\n{}\n{}", item.MID, item.Rcpt, copy);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failing digest also yields the empty key: the copy is still stored, but a repeat of it is
  // not recognised.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  std::string out;
  // Two hex digits per byte: the 32 bytes of SHA-256 give 64 characters.
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace

Result<std::shared_ptr<MBox>> MBox::NewMBox(const Context& ctx, const std::string& address) {
  auto params = ctx_funcs::GetCtxParams(ctx);
  if (!params) return commerr::Fail("no settings in the context");
  std::shared_ptr<MBox> mb(new MBox());
  mb->email_ = address;
  auto parts = util::SplitEmail(address);
  mb->Lp = parts.LocalPart;
  mb->Dom = parts.Domain;
  mb->Inbox = ORVO_TRY(ms::GetInbox(ctx, mb->Lp, mb->Dom));
  // A failure after the INBOX was had closes what was opened.
  auto sub = mb->Inbox->GetSubscription(ctx);
  if (!sub) {
    mb->Close(ctx);
    return commerr::Fail(sub.error());
  }
  mb->subscription_ = *sub;
  auto sep = params->IMAP->PathSep->Get(ctx);
  if (!sep) {
    mb->Close(ctx);
    return commerr::Fail(sep.error());
  }
  // An empty setting falls back to ".".
  mb->pathSep_ = sep->empty() ? "." : *sep;
  return mb;
}

// Closes nothing, since closing needs a context: whoever opened the mailbox must call Close first.
MBox::~MBox() = default;

Status MBox::Close(const Context& ctx) {
  if (Selected && Selected != Inbox) {
    if (auto s = Selected->Close(ctx); !s) journal::Debug(ctx, commerr::Trace(s.error()));
  }
  Selected.reset();
  if (subscription_) {
    if (auto s = subscription_->Close(ctx); !s) journal::Debug(ctx, commerr::Trace(s.error()));
    subscription_.reset();
  }
  if (Inbox) {
    if (auto s = Inbox->Close(ctx); !s) journal::Debug(ctx, commerr::Trace(s.error()));
    Inbox.reset();
  }
  // Each pointer is reset above once it has been dealt with, so a second Close finds nothing to
  // do.
  return Ok();
}

Result<int64_t> MBox::GetQuota(const Context& ctx) { return ORVO_TRY(quota::GetUserQuota(ctx, email_)); }

Result<int64_t> MBox::getTrashAdditionalQuota(const Context& ctx) {
  return ORVO_TRY(quota::GetUserTrashQuota(ctx, email_));
}

Result<int64_t> MBox::GetQuotaThreshold(const Context& ctx) { return ORVO_TRY(ms::GetQuotaThreshold(ctx, email_)); }

Result<int64_t> MBox::MbUsage(const Context& ctx) {
  // A storage that knows the total in bytes answers at once, and no folder is opened.
  if (auto all = ORVO_TRY(Inbox->GetMailboxUsage(ctx))) return *all / 1024;
  int64_t sum = ORVO_TRY(Inbox->GetUsage(ctx));
  auto names = ORVO_TRY(Inbox->ListFolders(ctx));
  for (const auto& n : names) {
    auto f = ORVO_TRY(Inbox->GetFolder(ctx, n));
    auto u = f->GetUsage(ctx);
    if (!u) {
      // The folder is closed before the usage error is returned; a failure of that close is just
      // logged, so it cannot hide the first error.
      closeQuietly(ctx, f);
      return commerr::Fail(u.error());
    }
    if (!f->Shared(ctx)) sum += *u;
    ORVO_TRY(f->Close(ctx));
  }
  // The bytes are divided once, at the end. Two folders of 512 bytes make 1 KiB, where dividing
  // folder by folder would give 0.
  return sum / 1024;
}

Result<bool> MBox::IsQuotaExceeded(const Context& ctx) {
  int64_t q = ORVO_TRY(GetQuota(ctx));
  if (q == 0) return false;
  int64_t u = ORVO_TRY(MbUsage(ctx));
  // Usage equal to the quota already counts as exceeded.
  return u >= q;
}

Result<std::pair<bool, int64_t>> MBox::IsQuotaThresholdReached(const Context& ctx) {
  int64_t q = ORVO_TRY(GetQuota(ctx));
  if (q == 0) return std::pair<bool, int64_t>{false, 0};
  int64_t u = ORVO_TRY(MbUsage(ctx));
  int64_t t = ORVO_TRY(GetQuotaThreshold(ctx));
  // Multiplying first keeps the integer division useful: 921 KiB of 1024 gives 92100 / 1024 = 89,
  // and 922 gives 90, the first value to reach a threshold of 90.
  int64_t pct = u * 100 / q;
  return std::pair<bool, int64_t>{pct >= t, pct};
}

Result<Rules> MBox::GetParsedRules(const Context& ctx) {
  if (!Inbox) return commerr::Fail("inbox is nil");
  auto stored = ORVO_TRY(Inbox->GetParsedRules(ctx));
  std::vector<orvotypes::RuleStruct> vals;
  vals.reserve(stored.size());
  // MigrateRules works on copies, so the stored objects stay as they are if saving fails. A null
  // entry becomes an empty rule.
  for (const auto& r : stored) vals.push_back(r ? *r : orvotypes::RuleStruct{});
  if (!::orvo::rules::rules_options::MigrateRules(vals)) return stored;
  Rules out;
  out.reserve(vals.size());
  for (auto& v : vals) out.push_back(std::make_shared<orvotypes::RuleStruct>(std::move(v)));
  // Saved before it is returned: a failed save gives the error and no list.
  ORVO_TRY(SaveRules(ctx, out));
  return out;
}

Status MBox::SaveRules(const Context& ctx, const Rules& rules) {
  if (!Inbox) return commerr::Fail("inbox is null");
  ORVO_TRY(Inbox->SaveRules(ctx, rules));
  return Ok();
}

Status MBox::Deliver(const Context& ctx, const orvotypes::DeliveryItem& item, const orvotypes::DeliveryState& st) {
  // Mail to the calendar service address is stored like any other mail until
  // the calendar store takes replies.
  if (!st.Store) return Ok();
  // The main copy comes first, and its failure ends the delivery before any extra folder is
  // touched.
  ORVO_TRY(storeCopy(ctx, st.DestDir, item, st.AddFlags, 0));
  for (std::size_t i = 0; i < st.CopyToDir.size(); ++i) {
    const auto& dir = st.CopyToDir[i];
    if (auto s = storeCopy(ctx, dir, item, st.AddFlags, i + 1); !s)
      journal::Write(3, fmt::format("delivery of {} to {}: copy to folder {} failed: {}", item.MID, item.Rcpt, dir,
                                    commerr::UnTrace(s.error()).Text()));
  }
  return Ok();
}

Status MBox::storeCopy(const Context& ctx, const std::string& folder, const orvotypes::DeliveryItem& item,
                       const std::vector<std::string>& flags, std::size_t copy) {
  FolderPtr f = Inbox;
  bool owned = false;
  // The comparison is exact, so "inbox" is opened as an ordinary folder.
  if (folder != "INBOX") {
    f = ORVO_TRY(Inbox->GetFolder(ctx, folder));
    owned = true;
  }
  // The lambda lets the steps return early on an error while the folder is still closed below.
  auto run = [&]() -> Status {
    auto rw = ORVO_TRY(f->GetReaderWriterForNewMessage(ctx));
    rw->SetFlags(flags);
    if (auto w = rw->Write(item.Body); !w) {
      // If removing the unfinished message fails as well, that error is returned in place of the
      // write error.
      ORVO_TRY(rw->Destroy());
      return commerr::Fail(w.error());
    }
    auto a = f->AddMsgOnce(ctx, rw, ServerInternalDate(std::chrono::system_clock::now()), DeliveryKey(item, copy));
    if (!a) {
      ORVO_TRY(rw->Destroy());
      return commerr::Fail(a.error());
    }
    // A copy that an earlier, interrupted attempt stored is not stored again.
    if (!a->Stored) {
      ORVO_TRY(rw->Destroy());
      return Ok();
    }
    ORVO_TRY(rw->Close());
    return Ok();
  };
  Status s = run();
  // By now the outcome of the copy is settled, so a failing close does not change it.
  if (owned) closeQuietly(ctx, f);
  if (!s) return commerr::Fail(s.error());
  return Ok();
}

void MBox::closeQuietly(const Context& ctx, const FolderPtr& f) {
  if (auto s = f->Close(ctx); !s) journal::Debug(ctx, commerr::Trace(s.error()));
}

}  // namespace orvo::mailengine::mbox
