// The folder object's COPY into another folder (see folderimpl.h): the
// copies are linked or written into the target's tmp/, then stored there in
// groups, one commit and one sync of the target's cur/ a group.
#include "plugins/modules/mailstorage/maildir/mbox/folderimpl.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/folderfs.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

// The copies a group of a COPY stores at once: each holds its file open and
// a thread syncs it beside the group's commit.
constexpr std::size_t kCopyGroup = 32;

// src's file linked into the tmp/ of dst (a maildir folder) as the file of
// a new message: the copy shares the bytes, so none is written and no inode
// made. Null when dst is no maildir folder or the link fails (src renamed
// meanwhile, another file system, too many links): the bytes are copied then.
std::shared_ptr<MessageReaderWriter> LinkedCopy(const Context& ctx, MessageReaderWriter& src,
                                                orvotypes::ImapFolder& dst) {
  auto* md = dynamic_cast<MaildirFolder*>(&dst);
  if (!md) return nullptr;
  const std::string tmp = md->Path() + "/tmp/" + NewTmpName();
  if (::link(src.Name().c_str(), tmp.c_str()) != 0) {
    journal::Debug(ctx, commerr::Trace(SysErr("link", src.Name(), errno)));
    return nullptr;
  }
  auto rw = msg::OpenMessageFile(ctx, tmp, md->Path());
  if (!rw) {
    journal::Debug(ctx, commerr::Trace(rw.error()));
    (void)::unlink(tmp.c_str());
    return nullptr;
  }
  return *rw;
}

}  // namespace

// Every copy is checked against the quota before it is made, with the sizes
// of the copies before it counted; a failure of any copy takes back every
// copy stored so far, so that the target is left as it was.
Status folder::CopyTo(const Context& ctx, const std::string& msgSet, int64_t uQuota, int64_t usage, int64_t trashQuota,
                      std::shared_ptr<orvotypes::ImapFolder> dstMbox, bool uid) {
  if (!dstMbox) return commerr::Fail("no destination folder");
  auto defs = ORVO_TRY(GetIMAPDefaultFolders(ctx));
  std::string trash = helpers::ToImap4Utf7(defs["Trash"]);
  bool toTrash = !trash.empty() && dstMbox->GetName(ctx) == trash;
  auto allowed = [&](int64_t u) {
    if (uQuota <= 0 || u < uQuota) return true;
    return toTrash && u < uQuota + trashQuota;
  };
  if (!allowed(usage)) return commerr::Fail(orvoerrors::ErrImapUserQuotaExceeded());
  auto it = ORVO_TRY(Records(ctx, msgSet, uid));
  if (!uid && setMissed_) return commerr::Fail(orvoerrors::ErrImapMessageExpunged());
  auto* dst = dynamic_cast<MaildirFolder*>(dstMbox.get());
  std::vector<std::string> copied;
  // The copies made and not stored yet: their files in the target's tmp/.
  std::vector<MaildirFolder::NewMsg> pending;
  auto undo = [&]() {
    for (auto& m : pending)
      if (m.rw) (void)m.rw->Destroy();
    pending.clear();
    if (copied.empty()) return;
    if (!dst) {
      journal::Debug(ctx, fmt::format("copy: {} copies left in {}", copied.size(), dstMbox->GetName(ctx)));
      return;
    }
    if (auto st = dst->DropMessages(ctx, copied); !st) journal::Debug(ctx, commerr::Trace(st.error()));
  };
  auto osFail = [&](const Error& err) -> Status {
    journal::Debug(ctx, commerr::Trace(err));
    undo();
    return commerr::Fail(orvoerrors::ErrImapMailboxOsError());
  };
  // Stores the pending copies: as one group into a maildir folder, else
  // one by one.
  auto flush = [&]() -> Status {
    if (dst && !pending.empty()) {
      auto added = dst->AddMsgs(ctx, pending);
      if (!added) return osFail(added.error());
      copied.insert(copied.end(), std::make_move_iterator(added->begin()), std::make_move_iterator(added->end()));
    }
    for (auto& m : pending) {
      if (!dst) {
        auto mid = dstMbox->AddMsg(ctx, m.rw, m.date);
        if (!mid) return osFail(mid.error());
        copied.push_back(std::move(*mid));
      }
      if (auto st = m.rw->Close(); !st) journal::Debug(ctx, commerr::Trace(st.error()));
      m.rw.reset();
    }
    pending.clear();
    return Ok();
  };
  int64_t running = usage;
  while (it.Next()) {
    const auto& rec = it.Val();
    if (!allowed(running)) {
      undo();
      return commerr::Fail(orvoerrors::ErrImapUserQuotaExceeded());
    }
    auto date = GetMsgTime(ctx, rec);
    if (!date) {
      undo();
      return commerr::Fail(date.error());
    }
    auto src = GetMsgReaderWriter(ctx, *rec);
    // Expunged since the set was read: a UID set skips it, one by number copies nothing.
    if (!src && uid && msg::IsGone(src.error())) continue;
    if (!src) {
      undo();
      return commerr::Fail(msg::IsGone(src.error()) ? orvoerrors::ErrImapMessageExpunged() : src.error());
    }
    Result<std::shared_ptr<MessageReaderWriter>> tmp = LinkedCopy(ctx, **src, *dstMbox);
    if (!*tmp) {
      tmp = dstMbox->GetReaderWriterForNewMessage(ctx);
      if (!tmp) {
        (void)(*src)->Close();
        return osFail(tmp.error());
      }
      if (auto st = CopyBytes(**src, **tmp); !st) {
        (void)(*tmp)->Destroy();
        (void)(*src)->Close();
        return osFail(st.error());
      }
    }
    (*tmp)->SetFlags((*src)->GetFlags());
    if (auto st = (*src)->Close(); !st) {
      (void)(*tmp)->Destroy();
      undo();
      return commerr::Fail(st.error());
    }
    // The copy has the bytes of its source, and so its texts.
    pending.push_back({*tmp, orvotypes::InternalDate(*date, tools::MidOffset(rec->Mid)), BothTexts(*rec)});
    running += rec->Size / 1024;
    if (pending.size() >= kCopyGroup) ORVO_TRY(flush());
  }
  ORVO_TRY(flush());
  return Ok();
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
