#include "plugins/modules/smtpqueue/sqlitefiles/tools/page.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools {

namespace {

el::Els Hidden(const std::string& action, const el::Params& params) {
  el::Els out{el::Input({{"type", "hidden"}, {"name", "action"}, {"value", action}})};
  for (const auto& [k, v] : params) out.push_back(el::Input({{"type", "hidden"}, {"name", k}, {"value", v}}));
  return out;
}

el::Params FormAttrs(const std::string& uri) { return {{"method", "post"}, {"accept-charset", "utf-8"}, {"action", uri}}; }

}  // namespace

el::El Menu::Item(const std::string& action, const std::string& name, const std::string& cls,
                  const el::Params& params) const {
  el::Els kids = Hidden(action, params);
  kids.push_back(el::Input({{"type", "submit"}, {"class", cls}, {"value", name}}));
  return el::Form(FormAttrs(Uri), std::move(kids));
}

el::El Menu::ConfirmedMenuItem(const std::string& action, const std::string& name, const std::string& cls,
                               const std::string& warn, const el::Params& params) const {
  std::string w = warn;
  std::erase_if(w, [](char c) { return c == '\'' || c == '"'; });
  el::Params attrs = FormAttrs(Uri);
  attrs["onsubmit"] = fmt::format("return confirm('{}');", w);
  el::Els kids = Hidden(action, params);
  kids.push_back(el::Input({{"type", "submit"}, {"class", cls}, {"value", name}}));
  return el::Form(std::move(attrs), std::move(kids));
}

el::El Menu::SmallInputValueItem(const std::string& action, const std::string& label, const std::string& name,
                                 const std::string& submit, const std::string& value, const std::string& cls,
                                 const el::Params& params) const {
  el::Els kids = Hidden(action, params);
  kids.push_back(el::Div(
      {{"class", "input-group input-group-sm mb-3"}},
      {el::Input({{"type", "text"}, {"class", "form-control"}, {"placeholder", label}, {"name", name}, {"value", value}}),
       el::Div({{"class", "input-group-append"}}, {el::Input({{"type", "submit"}, {"class", cls}, {"value", submit}})})}));
  return el::Form(FormAttrs(Uri), std::move(kids));
}

el::El Paginator(int64_t total, int64_t current,
                 const std::function<el::El(int64_t page, const std::string& cls)>& item) {
  int64_t from = std::max<int64_t>(1, std::min(current - 2, total - 4));
  int64_t to = std::min(std::max<int64_t>(current + 2, 5), total);
  auto button = [&](int64_t p) {
    return item(p, p == current ? "btn btn-secondary btn-lg btn-block" : "btn btn-outline-secondary btn-lg btn-block");
  };
  el::Els kids;
  if (from > 1) {
    kids.push_back(button(1));
    kids.push_back(el::Text("&nbsp;..&nbsp;"));
  }
  for (int64_t p = from; p <= to; ++p) kids.push_back(button(p));
  if (to < total) {
    kids.push_back(el::Text("&nbsp;..&nbsp;"));
    kids.push_back(button(total));
  }
  return el::Div({{"class", "btn-group btn-lg btn-block px-0 d-flex justify-content-center"}}, std::move(kids));
}

PageResult TracedServerError(const Context& ctx, const Error& err) {
  journal::Debug(ctx, commerr::Trace(err));
  PageResult r;
  r.Title = "Ошибка";
  r.Block = el::Div({{"class", "alert alert-danger"}, {"role", "alert"}}, {el::Text("ошибка сервера")});
  return r;
}

std::string DateTime(int64_t t) {
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools
