// Folder choices of the rule editors: a domain's system folders or a user's folders, own ones sorted, shared ones last.
#include "ctl_ng/tools/folders.h"

#include <algorithm>

#include "mailengine/mbox/mbox.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::tools {

namespace {

namespace ms = plugins::actions::mailstorage;

// Turns IMAP folder names into pairs of label and name for a select. UserFolders asks
// SharedFoldersPrefix for the shared root, encodes it, takes the names from the domain's system
// folders or from MailboxFolders, and splits each decoded name at the path separator to build its
// label. The encoded name goes through unchanged as the pair's second half, so decoding touches
// the label only.
std::vector<std::string> SplitAt(const std::string& s, const std::string& sep) {
  std::vector<std::string> parts;
  // An empty separator is found at once without moving from forward, so the loop below would never
  // end; the whole name comes back as one part.
  if (sep.empty()) return {s};
  size_t from = 0;
  for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, from)) {
    parts.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
  // The rest is pushed even when empty, so there is at least one part and parts.back() in
  // UserFolders is valid: "A.B" gives {"A", "B"}, "A." gives {"A", ""}.
  parts.push_back(s.substr(from));
  return parts;
}

std::string Joined(const std::vector<std::string>& parts, const std::string& glue) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? glue : "") + parts[i];
  return out;
}

// The user's folder names, INBOX first and the shared root left out; the
// mailbox is closed on every way out.
Result<std::vector<std::string>> MailboxFolders(const Context& ctx, const std::string& user, const std::string& root) {
  auto box = ORVO_TRY(mailengine::mbox::MBox::NewMBox(ctx, user));
  // The listing's result is held back unexamined until the mailbox is closed; returning its error
  // right here would leave the box open.
  auto list = box->ListMboxFolders(ctx);
  (void)box->Close(ctx);
  if (!list) return std::unexpected(commerr::Trace(list.error()));
  std::vector<std::string> names = std::move(*list);
  if (!root.empty())
    if (auto it = std::find(names.begin(), names.end(), root); it != names.end()) names.erase(it);
  // Added whatever the listing held, so a mailbox without folders still offers one choice.
  names.insert(names.begin(), "INBOX");
  return names;
}

}  // namespace

std::string SharedFoldersPrefix(const Context& ctx, const std::string& userOrDomain) {
  const size_t at = userOrDomain.find('@');
  // A bare domain is looked up as written; only the domain cut from an address is lower-cased.
  if (at == std::string::npos) return ms::GetSharedFolderRoot(ctx, userOrDomain);
  const size_t end = userOrDomain.find('@', at + 1);
  const std::string domain = userOrDomain.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  return ms::GetSharedFolderRoot(ctx, orvosettings::text::ToLower(domain));
}

Result<std::vector<FolderChoice>> UserFolders(const Context& ctx, const std::string& userOrDomain, bool global) {
  std::string root = SharedFoldersPrefix(ctx, userOrDomain);
  // The listed names are in modified UTF-7, so the root must be too before the comparisons. An
  // empty root stays empty and turns the shared branch off.
  if (!root.empty()) root = helpers::ToImap4Utf7(root);
  const std::vector<std::string> names =
      global ? ORVO_TRY(ms::GetSystemFolders(ctx, userOrDomain)) : ORVO_TRY(MailboxFolders(ctx, userOrDomain, root));
  auto tree = ctx_funcs::GetCtxParams(ctx);
  const std::string sep = ORVO_TRY(tree->IMAP->PathSep->Get(ctx));
  const std::string inboxLabel = ORVO_TRY(tree->Web->InboxCn->Get(ctx));

  std::vector<FolderChoice> own, shared;
  for (const auto& name : names) {
    // The separator belongs to the prefix: with root "Shared" and ".", "Shared.a" is shared while
    // "SharedX" stays an own folder.
    if (!root.empty() && name.starts_with(root + sep)) {
      shared.emplace_back(Joined(SplitAt(helpers::FromImap4Utf7(name), sep), " :: "), name);
      continue;
    }
    const std::vector<std::string> parts = SplitAt(helpers::FromImap4Utf7(name), sep);
    std::string label;
    // Only the top-level INBOX takes the configured label; a folder below it, such as
    // "INBOX.Work", reads "..Work".
    if (parts.size() == 1 && parts[0] == "INBOX") {
      label = inboxLabel;
    } else {
      for (size_t i = 1; i < parts.size(); ++i) label += "..";
      label += parts.back();
    }
    own.emplace_back(std::move(label), name);
  }
  // INBOX is recognised by its name, as its label is a setting. Two INBOX entries compare as
  // equal, which keeps the ordering valid for the sort. Stability matters for equal labels: "A.x"
  // and "B.x" both read "..x" and keep their listed order.
  std::stable_sort(own.begin(), own.end(), [](const FolderChoice& a, const FolderChoice& b) {
    const bool ai = a.second == "INBOX", bi = b.second == "INBOX";
    if (ai != bi) return ai;
    return !ai && a.first < b.first;
  });
  own.insert(own.end(), shared.begin(), shared.end());
  return own;
}

}  // namespace orvo::ctl_ng::tools
