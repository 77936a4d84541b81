// The user console's profile and recovery-folder pages.
#include "ctl_ng/actions/profile/profile.h"

#include <utility>

#include "ctl_ng/actions/dashboard/clients.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "mailengine/mbox/mbox.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::ctl_ng::actions::profile {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace ms = plugins::actions::mailstorage;

// Serves a signed-in user's profile and the setting that shows or hides the recovery folder. Page
// opens the mailbox and then collects the client connection blocks as table rows. Settings reads
// the folder's state from the mail storage and builds the form, which posts to SettingsUpdate;
// that stores the choice and calls Settings again, so the page shows what the storage now holds.
// The user and domain come from the session, not from the posted values.
constexpr char kBase[] = "/user_ctl";

}  // namespace

tk::Result Page(const Context& ctx, structs::Session& rec, Params) {
  // Declared outside the lambda because the finished rows are used after it.
  el::Els rows;
  // An abort of the mailbox or of the blocks becomes the error page as their errors do.
  if (Error err = noerrors::PanicToError([&] {
        // Opening the mailbox prepares it in its storage.
        auto mb = noerrors::Must(mailengine::mbox::MBox::NewMBox(ctx, rec.User));
        // A failed close is only logged: the mailbox did open, and the blocks can still be shown.
        if (Status st = mb->Close(ctx); !st) journal::Debug(ctx, commerr::Trace(st.error()));
        rows.push_back(dashboard::GetMailBlock(ctx, rec));
        if (rec.HaveCalsFeatures)
          for (auto& r : dashboard::GetDavBlocks(ctx, rec)) rows.push_back(std::move(r));
      }))
    return tools::TracedServerError(ctx, err);

  tk::Result res;
  res.Title = "Профиль пользователя: " + rec.User;
  return macros::Block(kBase, std::move(res), el::Div({}, {dashboard::CentredTable("table w-auto", std::move(rows))}));
}

tk::Result Settings(const Context& ctx, structs::Session& rec, Params params) {
  const std::string& ok = tools::Param(params, "ok_msg");
  // Stays empty without a message and still takes its place in the group below.
  el::El notice;
  if (!ok.empty()) notice = tk::Alert("success", ok);
  // A storage that cannot tell whether the folder is hidden gets the error page, not a guessed box.
  auto hiddenR = ms::GetRecoveryHide(ctx, rec.Domain, rec.User);
  if (!hiddenR) return tools::TracedServerError(ctx, hiddenR.error());
  // The storage keeps "hidden" while the box says "show", so the value is negated here and again
  // on saving.
  const bool hidden = *hiddenR;

  el::Els trs;
  // Building the rows can abort as well, and that is turned into the error page.
  if (Error err = noerrors::PanicToError([&] {
        const orvotypes::ParamRows rows{
            nlohmann::json::array({4, "show_recovery", "Отображать папку восстановления", !hidden})};
        trs = tools::ConstructParamsWithArgs(rows, {});
      }))
    return tools::TracedServerError(ctx, err);
  trs.push_back(el::Tr({el::Td({el::Text("")}), el::Td({tk::Submit("Сохранить", "btn btn-outline-success btn-block")})}));
  el::El form = tk::PostForm(kBase, {tk::Hidden("action", "recovery_settings_update"),
                                     dashboard::CentredTable("table w-auto", std::move(trs))});

  tk::Result res;
  res.Title = "Настройки папки восстановления";
  return macros::Block(kBase, std::move(res), el::Group({notice, form}));
}

tk::Result SettingsUpdate(const Context& ctx, structs::Session& rec, Params params) {
  // An unticked box may send no field at all, so anything but "on", a missing value included,
  // means hide.
  const bool hide = tools::Param(params, "show_recovery") != "on";
  if (Status st = ms::SetRecoveryHide(ctx, rec.Domain, rec.User, hide); !st)
    return tools::TracedServerError(ctx, st.error());
  // Set only after the write has succeeded, so a failed save never shows this message.
  params["ok_msg"] = "Настройки обновлены";
  return Settings(ctx, rec, std::move(params));
}

}  // namespace orvo::ctl_ng::actions::profile
