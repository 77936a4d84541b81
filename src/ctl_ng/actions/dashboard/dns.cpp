// The dashboard's domain list and its recommended DNS zone records per domain.
#include <fmt/format.h>

#include <algorithm>

#include "ctl_ng/actions/dashboard/clients.h"
#include "ctl_ng/actions/dashboard/dashboard.h"
#include "dkim/dkim.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "util/idna.h"
#include "util/util.h"

namespace orvo::ctl_ng::actions::dashboard {

namespace el = pagekit::elements;

namespace {

// A stored line whose value is one string longer than a DNS character string
// allows (keys stored by earlier versions) is given re-split; a line that is
// not a TXT line of quoted strings is shown as stored.
std::string DkimLine(const std::string& stored) {
  constexpr std::string_view kTxt = "\tTXT\t";
  const size_t at = stored.find(kTxt);
  if (at == std::string::npos) return stored;
  auto value = dkim::DnsTxtValue(stored);
  if (!value) return stored;
  // The quoted strings are well formed (DnsTxtValue read them): any too long?
  bool tooLong = false;
  for (size_t open = stored.find('"', at); open != std::string::npos; open = stored.find('"', open + 1)) {
    const size_t close = stored.find('"', open + 1);
    tooLong = tooLong || close - open - 1 > dkim::kMaxTxtString;
    open = close;
  }
  if (!tooLong) return stored;
  return stored.substr(0, at + kTxt.size()) + dkim::QuotedTxtStrings(*value);
}

// The records box is this many characters wide: beside the domain it fits the dashboard in a window of 1280 pixels.
constexpr size_t kRecordsCols = 64;

// The columns line takes in the box: tabs stop every 8 columns, as the browser draws them.
size_t ShownWidth(const std::string& line) {
  size_t col = 0;
  for (char c : line) col = c == '\t' ? (col / 8 + 1) * 8 : col + 1;
  return col;
}

// The records in a read-only box of a fixed-width font, so that the names padded to one width line the rest up,
// with a row for each line and one more for the scroll bar when a line is wider than the box.
el::El RecordsBox(const std::vector<std::string>& lines) {
  std::string text;
  bool wide = false;
  for (const auto& line : lines) {
    text += (text.empty() ? "" : "\n") + line;
    wide = wide || ShownWidth(line) > kRecordsCols;
  }
  return el::TextArea({{"class", "text-monospace"},
                       {"style", "margin-left: auto; margin-right: auto; display: flex; font-size: 0.875rem;"},
                       {"cols", std::to_string(kRecordsCols)},
                       {"rows", std::to_string(lines.size() + (wide ? 1 : 0))},
                       {"wrap", "off"},
                       {"disabled", "true"}},
                      text);
}

}  // namespace

std::vector<std::string> DnsRecords(const DnsInput& in) {
  const std::string& d = in.domain;
  const std::string& s = in.server;
  struct Rec {
    std::string name, rest;
  };
  std::vector<Rec> recs{
      {d + ".", "IN\tMX\t10\t" + s + "."},
      {d + ".", "IN\tTXT\t\"v=spf1 mx -all\""},
      {"_dmarc." + d + ".", "IN\tTXT\t\"v=DMARC1; p=quarantine; rua=mailto:abuse@" + d + "\""},
      {"imap." + d + ".", "IN\tCNAME\t" + s + "."},
      {"smtp." + d + ".", "IN\tCNAME\t" + s + "."},
      {"_submission._tcp." + d + ".", fmt::format("IN\tSRV\t10\t0\t{}\t{}.", in.smtpPort, s)},
  };
  if (in.tls) {
    recs.push_back({"_submissions._tcp." + d + ".", fmt::format("IN\tSRV\t0\t0\t{}\t{}.", in.smtpsPort, s)});
    recs.push_back({"_imaps._tcp." + d + ".", fmt::format("IN\tSRV\t0\t0\t{}\t{}.", in.imapsPort, s)});
    recs.push_back({"_carddavs._tcp." + d + ".", fmt::format("IN\tSRV\t0\t0\t{}\t{}.", in.davsPort, s)});
    recs.push_back({"_caldavs._tcp." + d + ".", fmt::format("IN\tSRV\t0\t0\t{}\t{}.", in.davsPort, s)});
    recs.push_back({"_carddavs._tcp." + d + ".", "IN\tTXT\t\"path=/carddav\""});
    recs.push_back({"_caldavs._tcp." + d + ".", "IN\tTXT\t\"path=/caldav\""});
  }
  size_t width = 0;
  for (const auto& r : recs) width = std::max(width, r.name.size());
  std::vector<std::string> out;
  for (const auto& r : recs) {
    out.push_back(r.name + std::string(width - r.name.size(), ' ') + "\t" + r.rest);
    // The DKIM key stands after the mail policy records.
    if (out.size() == 3 && !in.dkimTxt.empty()) out.push_back(DkimLine(in.dkimTxt));
  }
  return out;
}

Result<std::vector<std::string>> getAllDomains(const Context& ctx) {
  auto domains = ORVO_TRY(plugins::actions::mailstorage::GetLocalDomains(ctx));
  auto providers = ORVO_TRY(orvofuncs::GetUserProviders(ctx));
  for (const auto& p : providers) domains.push_back(p->MailDomain);
  std::vector<std::string> out;
  for (auto& d : domains)
    if (!helpers::StringSliceContains(out, d)) out.push_back(std::move(d));
  return out;
}

Result<el::El> GetDnsBlock(const Context& ctx) {
  const auto domains = ORVO_TRY(getAllDomains(ctx));
  const auto s = ctx_funcs::GetCtxParams(ctx);
  el::Els rows;
  for (const auto& domain : domains) {
    const std::string server = s->Srv->ServerName->MustGet(ctx);
    DnsInput in;
    if (auto txt = dkim::GetDnsTxt(ctx, domain))
      in.dkimTxt = std::move(*txt);
    else if (!commerr::Is(txt.error(), dkim::ErrNoDkimKeyForDomain()))
      return commerr::Fail(std::move(txt.error()));
    in.domain = ORVO_TRY(util::IdnaDomainToPunycode(domain));
    in.server = ORVO_TRY(util::IdnaDomainToPunycode(server));
    in.smtpPort = s->SMTP->PlainListenPort->MustGet(ctx);
    in.tls = util::CertKeyExists(ctx).value_or(false);
    if (in.tls) {
      in.smtpsPort = s->SMTP->SslListenPort->MustGet(ctx);
      in.imapsPort = s->IMAP->SslListenPort->MustGet(ctx);
      in.davsPort = s->HTTP->SslPort->MustGet(ctx);
    }
    std::string heading = domain == in.domain ? domain : fmt::format("{} ({})", domain, in.domain);
    rows.push_back(BlockRow(el::Text(heading), RecordsBox(DnsRecords(in))));
  }
  return BlockRow(el::Text("Рекомендации для зоны DNS"), CentredTable("table w-auto", std::move(rows)));
}

}  // namespace orvo::ctl_ng::actions::dashboard
