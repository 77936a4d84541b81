// The SMTP access-list pages over the lists of smtpacl.
#include "ctl_ng/actions/acl/acl.h"

#include <optional>

#include <fmt/format.h>

#include "ctl_ng/actions/listpage/listpage.h"
#include "ctl_ng/tools/tools.h"
#include "smtpacl/smtpacl.h"

namespace orvo::ctl_ng::actions::acl {

namespace {

namespace tk = pagekit::tk;
namespace lp = listpage;

// One of the four lists: its page layout, its list name and whether it holds senders.
struct Member {
  lp::Layout layout;
  const char* list;
  bool senders;
  // Adding has a separate function for each list, so it is stored here; listing and removal share
  // functions that take the list name.
  Status (*add)(const Context&, const std::string&);
};

lp::Layout Of(bool senders, std::string title, std::string prefix, std::string tableClass) {
  lp::Layout l;
  l.title = std::move(title);
  // Action names are built from the prefix: "white" with senders gives senders_whitelist,
  // whitelist_sender and unwhitelist_sender, and without senders ips_whitelist, whitelist_ip and
  // unwhitelist_ip.
  l.listAction = (senders ? "senders_" : "ips_") + prefix + "list";
  l.addAction = prefix + "list_" + (senders ? "sender" : "ip");
  l.removeAction = "un" + l.addAction;
  // Also the request parameter that Add reads and later erases, so form and handler agree through
  // this one value.
  l.field = senders ? "email" : "ip";
  l.addPlaceholder = senders ? "email или шаблон" : "IP или CIDR";
  l.column = senders ? "email отправителя" : "IP сервера отправителя";
  l.rowButton = "Удалить из списка";
  l.countAll = senders ? "Email отправителей в списке: {}" : "IP серверов отправителей в списке: {}";
  l.countFound = senders ? "Найдено email отправителей: {}" : "Найдено IP серверов отправителей: {}";
  l.confirmPage = senders ? "Удалить все email отправителей на странице?"
                          : "Удалить все IP серверов отправителей на странице?";
  l.confirmAll = senders ? "Удалить все email отправителей?" : "Удалить все IP серверов отправителей?";
  l.tableClass = std::move(tableClass);
  return l;
}

// Used as an index into the table in Lists, so both must keep the same order.
enum Which { kWhiteIPs, kWhiteSenders, kBlackIPs, kBlackSenders };

const Member& Lists(Which w) {
  // Built once, on first use, and kept until the program ends, so the returned references stay
  // valid across requests.
  static const Member members[] = {
      {Of(false, "Белый список IP серверов отправителей", "white", "table-striped w-auto"), smtpacl::kWhite, false,
       smtpacl::WhitelistIP},
      {Of(true, "Белый список email отправителей", "white", "table-striped"), smtpacl::kWhite, true,
       smtpacl::WhitelistSender},
      {Of(false, "Чёрный список IP серверов отправителей", "black", "table-striped"), smtpacl::kBlack, false,
       smtpacl::BlacklistIP},
      {Of(true, "Чёрный список email отправителей", "black", "table-striped"), smtpacl::kBlack, true,
       smtpacl::BlacklistSender},
  };
  return members[w];
}

// Both the plain page and the answer to a change end here. The callback fetches one page of
// matches from the sender or the IP functions; a failed fetch is passed on as the error. A
// non-empty refusal is shown with the list.
tk::Result Show(const Context& ctx, const Member& m, Params params, const std::string& refusal = {}) {
  return lp::Show(
      ctx, m.layout, std::move(params),
      [&](const std::string& search, int64_t page) -> Result<lp::Shown> {
        auto got = m.senders ? smtpacl::ListedSenders(ctx, m.list, search, page, lp::kPageSize)
                             : smtpacl::ListedIPs(ctx, m.list, search, page, lp::kPageSize);
        if (!got) return std::unexpected(got.error());
        return lp::Shown{std::move(got->entries), got->total};
      },
      refusal);
}

// Why typed cannot be an entry of the list, which would list it and never match; none when it can
// (value is then the entry to store).
std::optional<std::string> Refusal(const Member& m, const std::string& typed, std::string& value) {
  // Set first, so a sender is stored exactly as typed, and an empty field is not refused here but
  // goes on to the add function as it is.
  value = typed;
  if (typed.empty()) return std::nullopt;
  if (m.senders) {
    if (smtpacl::SenderEntry(typed)) return std::nullopt;
    return fmt::format("«{}»: «{}» не является адресом или шаблоном со звёздочкой в начале или в конце "
                       "(например, user@example.org, *@example.org или *.example.org)",
                       m.layout.addPlaceholder, typed);
  }
  if (auto entry = smtpacl::IPEntry(typed)) {
    // An IP is stored in the form IPEntry returns, which may differ from the typed text.
    value = *entry;
    return std::nullopt;
  }
  return fmt::format("«{}»: «{}» не является IP-адресом или префиксом CIDR (например, 192.168.0.1 или 192.168.0.0/24)",
                     m.layout.addPlaceholder, typed);
}

tk::Result Add(const Context& ctx, const Member& m, Params params) {
  std::string value;
  // A refused entry stores nothing. The parameters go back to the page untouched, typed text
  // included, so that it can be corrected.
  if (auto why = Refusal(m, tools::Param(params, m.layout.field), value))
    return Show(ctx, m, std::move(params), *why);
  auto done = m.add(ctx, value);
  if (!done) return tools::TracedServerError(ctx, done.error());
  // Dropped only after a successful add, so the new page does not carry the entry just stored.
  params.erase(m.layout.field);
  return Show(ctx, m, std::move(params));
}

tk::Result Remove(const Context& ctx, const Member& m, Params params) {
  auto removal = lp::ReadRemoval(m.layout, params);
  if (!removal) return tools::TracedServerError(ctx, removal.error());
  // The search text is always empty here, so a filter active on the page does not reach the
  // removal functions.
  auto unlist = [&](const std::string& entry, int64_t page) {
    return m.senders ? smtpacl::UnListSender(ctx, entry, m.list, "", page, lp::kPageSize)
                     : smtpacl::UnListIP(ctx, entry, m.list, "", page, lp::kPageSize);
  };
  // lp::Remove decides which callback to run: the first unlists one named entry, the second passes
  // no entry and page 0.
  auto done = lp::Remove(
      *removal, [&](const std::string& entry) { return unlist(entry, 1); }, [&] { return unlist("", 0); });
  if (!done) return tools::TracedServerError(ctx, done.error());
  // The removal parameters are stripped before the list is shown again, so the new page does not
  // carry the finished request along.
  return Show(ctx, m, lp::WithoutRemoval(m.layout, std::move(params)));
}

}  // namespace

// The handlers from here on only bind a list to Show, Add or Remove. The session is part of the
// common signature and stays unused.
tk::Result WhiteListIPs(const Context& ctx, structs::Session&, Params p) {
  return Show(ctx, Lists(kWhiteIPs), std::move(p));
}
tk::Result WhiteListEmails(const Context& ctx, structs::Session&, Params p) {
  return Show(ctx, Lists(kWhiteSenders), std::move(p));
}
tk::Result BlackListIPs(const Context& ctx, structs::Session&, Params p) {
  return Show(ctx, Lists(kBlackIPs), std::move(p));
}
tk::Result BlackListEmails(const Context& ctx, structs::Session&, Params p) {
  return Show(ctx, Lists(kBlackSenders), std::move(p));
}

// The add handlers take the same Which value as the page they return to, so the answer shows the
// list that was changed.
tk::Result WhitelistIP(const Context& ctx, structs::Session&, Params p) {
  return Add(ctx, Lists(kWhiteIPs), std::move(p));
}
tk::Result WhitelistEmail(const Context& ctx, structs::Session&, Params p) {
  return Add(ctx, Lists(kWhiteSenders), std::move(p));
}
tk::Result BlacklistIP(const Context& ctx, structs::Session&, Params p) {
  return Add(ctx, Lists(kBlackIPs), std::move(p));
}
tk::Result BlacklistEmail(const Context& ctx, structs::Session&, Params p) {
  return Add(ctx, Lists(kBlackSenders), std::move(p));
}

// For removal, the list name inside the chosen Member decides where the entry is taken from, so a
// wrong Which value would edit another list.
tk::Result UnWhitelistIP(const Context& ctx, structs::Session&, Params p) {
  return Remove(ctx, Lists(kWhiteIPs), std::move(p));
}
tk::Result UnWhitelistEmail(const Context& ctx, structs::Session&, Params p) {
  return Remove(ctx, Lists(kWhiteSenders), std::move(p));
}
tk::Result UnBlacklistIP(const Context& ctx, structs::Session&, Params p) {
  return Remove(ctx, Lists(kBlackIPs), std::move(p));
}
tk::Result UnBlacklistEmail(const Context& ctx, structs::Session&, Params p) {
  return Remove(ctx, Lists(kBlackSenders), std::move(p));
}

}  // namespace orvo::ctl_ng::actions::acl
