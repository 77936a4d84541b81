// FETCH items of the SQL mail storages and the parser of the item list.
#include "plugins/modules/mailstorage/pgsql2/fetch/fetch.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/fetch.h"
#include "plugins/modules/mailstorage/pgsql2/fetch/headcut.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/imapstr/imapstr.h"
#include "qaxlibs/rawmessage/io.h"
#include "qaxlibs/rawmessage/rawmessage.h"
#include "qaxlibs/helpers/regroups.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {

std::string Binder::Bind(util::pg::Param p) {
  params_.push_back(std::move(p));
  return "$" + std::to_string(params_.size());
}

namespace {

using util::pg::Rows;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view TrimWs(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string Tab(const std::string& prefix, const char* suffix) { return ifaces::Table(prefix, suffix); }

Status ScanPayload(const Rows& rows, int row, int col, std::string& out) {
  out = ORVO_TRY(rows.Bytes(row, col));
  return Ok();
}

std::string PayloadJoin(const std::string& prefix) {
  return JoinOn("join", Tab(prefix, "message_payload"), "mp");
}

// The stored message parsed for one response, as the maildir storage's
// FETCH walks a message: section numbers go on inside a message/rfc822
// part. Null (and a debug line) when it does not parse.
using Entity = maildir::mbox::fetchEntity;
std::unique_ptr<Entity> ParseStored(const Context& ctx, const std::string& payload) {
  auto raw = rawmessage::Read(std::make_shared<rawmessage::StringReader>(payload));
  if (!raw) {
    journal::Debug(ctx, commerr::Trace(raw.error()));
    return nullptr;
  }
  auto root = Entity::Make(std::move(*raw));
  if (!root) {
    journal::Debug(ctx, commerr::Trace(root.error()));
    return nullptr;
  }
  return std::move(*root);
}

// The [name, value] pairs of a parsed header, as delivery stores them.
Pairs PairsOf(const rawmessage::Header& header) {
  Pairs out;
  rawmessage::Header h = header;
  auto fields = h.Fields();
  while (fields.Next()) {
    auto raw = fields.Raw();
    if (!raw) continue;
    std::string_view r = *raw;
    size_t colon = r.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(TrimWs(r.substr(0, colon))), std::string(TrimWs(r.substr(colon + 1))));
  }
  return out;
}

// The message's own header section, stored beside the message.
std::string HeadJoin(const std::string& prefix) {
  return JoinOn("left join", Tab(prefix, "message_head"), "hd");
}

// The message's own header section, read in the binary form (its bytes as
// they are) by the statements that read it.
constexpr const char* kHeadColumn = "hd.data";

// label + range label + literal of the range's bytes, appended to out.
void AppendAnswer(std::string& out, std::string_view label, std::string_view text, Range r) {
  auto [bytes, rlabel] = Cut(text, r);
  out += label;
  out += rlabel;
  out += ' ';
  helpers::imapstr::AppendLiteral(out, bytes);
}
std::string Answer(const std::string& label, std::string_view text, Range r) {
  std::string out;
  out.reserve(label.size() + text.size() + 32);
  AppendAnswer(out, label, text, r);
  return out;
}

// ---- simple items ----

// A number column of m sent behind its item's name: UID, RFC822.SIZE.
class numberKW : public KW {
 public:
  numberKW(const char* kw, const char* column) : kw_(kw), column_(column) {}
  std::string Kw() const override { return kw_; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder&) const override { return {column_, ""}; }
  Status Scan(const Rows& rows, int row, int col) override {
    value_ = ORVO_TRY(rows.Int(row, col));
    return Ok();
  }
  std::string Result(const Context& ctx) override {
    std::string out;
    AppendResult(ctx, out);
    return out;
  }
  void AppendResult(const Context&, std::string& out) override {
    const fmt::format_int n(value_);
    out += kw_;
    out += ' ';
    out.append(n.data(), n.size());
  }

 private:
  const char* kw_;
  const char* column_;
  int64_t value_ = 0;
};

// INTERNALDATE in the zone the date was given in (the offset's column
// beside the date's; messages stored before offsets were kept have none
// and show in the local zone).
class internaldateKW : public KW {
 public:
  std::string Kw() const override { return "INTERNALDATE"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder&) const override { return {"m.date", "", "m.date_offset"}; }
  Status Scan(const Rows& rows, int row, int col) override {
    date_ = ORVO_TRY(rows.Int(row, col));
    offset_.reset();
    if (!rows.Null(row, col + 1)) offset_ = static_cast<int>(ORVO_TRY(rows.Int(row, col + 1)));
    return Ok();
  }
  std::string Result(const Context& ctx) override {
    std::string out;
    AppendResult(ctx, out);
    return out;
  }
  void AppendResult(const Context&, std::string& out) override {
    out += "INTERNALDATE \"";
    out += maildir::mbox::InternalDateText(orvotypes::TimePoint(std::chrono::seconds(date_)), offset_);
    out += '"';
  }

 private:
  int64_t date_ = 0;
  std::optional<int> offset_;
};

std::shared_ptr<KW> newInternaldate() { return std::make_shared<internaldateKW>(); }
std::shared_ptr<KW> newRfc822Size() {
  return std::make_shared<numberKW>("RFC822.SIZE", "m.size");
}

class flagsKW : public KW {
 public:
  flagsKW(std::string prefix, FlagsMode mode) : prefix_(std::move(prefix)), mode_(mode) {}
  std::string Kw() const override { return "FLAGS"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override {
    // The stored ids, named from the cache in their stored order (as
    // _imap_fetch_flags answers them without a change): the message row's
    // copy where it has one, else the flag row.
    if (mode_ == FlagsMode::kRead && flagsColumn_) return {"m.flags", ""};
    if (mode_ == FlagsMode::kRead) return {"mf.flags", JoinOn("left join", Tab(prefix_, "message_flag"), "mf")};
    const char* requested = mode_ == FlagsMode::kSeenChange ? "f" : "t";
    return {fmt::format("{}(m.id, 't', '{}', {})", Tab(prefix_, "imap_fetch_flags"), requested, b.Bind("\\Seen")),
            ""};
  }
  Status Scan(const Rows& rows, int row, int col) override {
    if (mode_ == FlagsMode::kRead) {
      // Most messages share a few sets of flags: a row that holds one of the
      // last sets read takes what was made of it.
      const std::string_view raw = rows.Null(row, col) ? std::string_view() : rows.Text(row, col);
      auto seen = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.raw == raw; });
      if (seen == seen_.end()) {
        if (seen_.size() >= kSeenSets) seen_.pop_back();
        seen_.insert(seen_.begin(), Seen{std::string(raw), ORVO_TRY(rows.IntArray(row, col)), {}});
        seen = seen_.begin();
      }
      cur_ = &*seen;
      if (!cur_->shown.empty()) {
        lacks_ = false;
        return Ok();
      }
      ids_ = cur_->ids;
      lacks_ = false;
      for (int64_t id : ids_)
        if (!names_->contains(id)) lacks_ = true;
      return Ok();
    }
    flags_ = ORVO_TRY(rows.TextArray(row, col));
    return Ok();
  }
  bool LacksFlagNames() const override { return lacks_; }
  std::string Result(const Context&) override {
    if (mode_ == FlagsMode::kRead && cur_ && !cur_->shown.empty()) return cur_->shown;
    bool named = true;
    if (mode_ == FlagsMode::kRead) {
      flags_.clear();
      for (int64_t id : ids_) {
        if (auto it = names_->find(id); it != names_->end()) flags_.push_back(it->second);
        else named = false;
      }
    }
    if (mode_ == FlagsMode::kSeenChange && flags_.empty()) return {};
    std::string out = "FLAGS (";
    for (size_t i = 0; i < flags_.size(); ++i) {
      if (i) out += ' ';
      out += flags_[i];
    }
    out += ')';
    // Names are never taken back or renamed: once each id has one, the
    // piece stays right for these ids.
    if (mode_ == FlagsMode::kRead && named && cur_) cur_->shown = out;
    return out;
  }
  void SetMode(FlagsMode m) {
    mode_ = m;
    seen_.clear();
    cur_ = nullptr;
  }
  void SetNames(std::shared_ptr<ifaces::MBox::FlagNameCache> names) {
    names_ = std::move(names);
    seen_.clear();
    cur_ = nullptr;
  }
  void SetFlagsColumn(bool on) { flagsColumn_ = on; }

 private:
  std::string prefix_;
  FlagsMode mode_;
  bool flagsColumn_ = false;
  std::vector<std::string> flags_;
  // Read mode: the row's flag ids, named from the cache.
  std::shared_ptr<ifaces::MBox::FlagNameCache> names_ = std::make_shared<ifaces::MBox::FlagNameCache>();
  std::vector<int64_t> ids_;
  bool lacks_ = false;
  // Read mode: the last kSeenSets sets of ids read, the latest first, as
  // the server wrote them, with their piece once made; the current row's.
  struct Seen {
    std::string raw;
    std::vector<int64_t> ids;
    std::string shown;
  };
  static constexpr size_t kSeenSets = 8;
  std::vector<Seen> seen_;
  Seen* cur_ = nullptr;
};

// A stored text sent behind its label: ENVELOPE, BODYSTRUCTURE and the
// bracketless BODY.
class storedTextKW : public KW {
 public:
  storedTextKW(std::string kw, std::string label, std::string column, std::string join)
      : kw_(std::move(kw)), label_(std::move(label)), column_(std::move(column)), join_(std::move(join)) {}
  std::string Kw() const override { return kw_; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder&) const override { return {column_, join_}; }
  Status Scan(const Rows& rows, int row, int col) override {
    if (rows.Null(row, col)) return commerr::Fail(commerr::New("stored structure text is NULL"));
    text_ = std::string(rows.Text(row, col));
    return Ok();
  }
  // Texts stored before strings were made 7-bit are mended on the way out.
  std::string Result(const Context&) override { return label_ + " " + helpers::imapstr::SevenBit(text_); }

 private:
  std::string kw_, label_, column_, join_;
  std::string text_;
};

std::shared_ptr<KW> newEnvelope(const std::string& prefix) {
  return std::make_shared<storedTextKW>("ENVELOPE", "ENVELOPE", "e.data",
                                        JoinOn("join", Tab(prefix, "envelope"), "e"));
}
std::shared_ptr<KW> newBodystructure(const std::string& prefix) {
  return std::make_shared<storedTextKW>(
      "BODYSTRUCTURE", "BODYSTRUCTURE", "bs_long.struct_ext",
      JoinOn("join", Tab(prefix, "bodysrtucture"), "bs_long"));
}
std::shared_ptr<KW> newBodyStructureForm(const std::string& prefix) {
  return std::make_shared<storedTextKW>(
      "BODY", "BODY", "bs.struct", JoinOn("join", Tab(prefix, "bodysrtucture"), "bs"));
}

// ---- header sections: the message's own from its stored header, a part's from the message bytes ----

enum class HeaderKind { kHeader, kFields, kFieldsNot, kMime, kRfc822Header };

class headerKW : public KW {
 public:
  headerKW(HeaderKind kind, std::vector<int> partN, Range r, std::vector<std::string> names, std::string prefix)
      : kind_(kind), partN_(std::move(partN)), range_(r), upper_(Upper(names)), prefix_(std::move(prefix)),
        cut_(upper_, kind_ == HeaderKind::kFieldsNot) {
    if (kind_ == HeaderKind::kFields || kind_ == HeaderKind::kFieldsNot) {
      const std::string p = partNToStr(partN_);
      fieldsLabel_ = fmt::format("BODY[{}HEADER.FIELDS{} ({})]", p.empty() ? "" : p + ".",
                                 kind_ == HeaderKind::kFieldsNot ? ".NOT" : "", fmt::join(upper_, " "));
    }
  }
  std::string Kw() const override {
    switch (kind_) {
      case HeaderKind::kHeader: return "HEADER";
      case HeaderKind::kFields: return "HEADER.FIELDS";
      case HeaderKind::kFieldsNot: return "HEADER.FIELDS.NOT";
      case HeaderKind::kMime: return "MIME";
      case HeaderKind::kRfc822Header: return "RFC822.HEADER";
    }
    return {};
  }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder&) const override {
    if (partN_.empty()) return {kHeadColumn, HeadJoin(prefix_)};
    return {"mp.data", PayloadJoin(prefix_)};
  }
  Status Scan(const Rows& rows, int row, int col) override {
    if (!partN_.empty()) return ScanPayload(rows, row, col, payload_);
    head_ = {};
    if (rows.Null(row, col)) return Ok();  // no stored section: an empty header
    // The binary form is the bytes themselves, read where the row holds
    // them (the row outlives the item's answer); the text form is decoded.
    if (rows.Binary(col)) {
      head_ = rows.Text(row, col);
      return Ok();
    }
    payload_ = ORVO_TRY(rows.Bytes(row, col));
    head_ = payload_;
    return Ok();
  }
  std::string Result(const Context& ctx) override {
    std::string out;
    AppendResult(ctx, out);
    return out;
  }
  void AppendResult(const Context& ctx, std::string& out) override {
    if (!partN_.empty()) {
      out += PartResult(ctx);
      return;
    }
    // The message's own header, from its stored bytes: BODY[HEADER] and
    // RFC822.HEADER answer them unchanged.
    if (kind_ == HeaderKind::kHeader || kind_ == HeaderKind::kRfc822Header) {
      // Line ends are sent as CR LF, as for the parts.
      const std::string text = helpers::StringCrlf(helpers::HeaderSection(head_));
      if (kind_ == HeaderKind::kHeader) return AppendAnswer(out, "BODY[HEADER]", text, range_);
      out += "RFC822.HEADER ";
      helpers::imapstr::AppendLiteral(out, text);
      return;
    }
    // The named fields, written as they are found (as HeaderBlock of the
    // kept pairs writes them). The cut stops at the section's empty line
    // (or at a line of blanks before it) by itself: the stored bytes are
    // walked without cutting the section first.
    block_.clear();
    if (!cut_.Append(head_, block_)) {
      out += fieldsLabel_;
      out += " {2}\r\n\r\n";
      return;
    }
    block_ += "\r\n\r\n";
    AppendAnswer(out, fieldsLabel_, block_, range_);
  }

 private:
  static std::vector<std::string> Upper(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(AsciiUpper(n));
    return out;
  }

  // The header sections of a part, from the message bytes.
  std::string PartResult(const Context& ctx) {
    // MIME: the part's own header; the others: the header of the message
    // a message/rfc822 part holds (of the part itself for other parts).
    pairs_.clear();
    auto root = ParseStored(ctx, payload_);
    const Entity* e = !root                        ? nullptr
                      : kind_ == HeaderKind::kMime ? root->MimePart(ctx, partN_)
                                                   : root->SectionMessage(ctx, partN_);
    if (e) pairs_ = PairsOf(e->Header());
    std::string p = partNToStr(partN_);
    std::string pdot = p.empty() ? "" : p + ".";
    switch (kind_) {
      case HeaderKind::kHeader: {
        std::string label = "BODY[" + pdot + "HEADER]";
        if (pairs_.empty()) return label + " {2}\r\n\r\n";
        return Answer(label, HeaderBlock(pairs_), range_);
      }
      case HeaderKind::kFields:
      case HeaderKind::kFieldsNot: {
        const bool inverse = kind_ == HeaderKind::kFieldsNot;
        // The stored order of the lines is kept; the names only filter.
        Pairs kept;
        for (const auto& pr : pairs_) {
          bool listed = std::find(upper_.begin(), upper_.end(), AsciiUpper(pr.first)) != upper_.end();
          if (listed != inverse) kept.push_back(pr);
        }
        if (kept.empty()) return fieldsLabel_ + " {2}\r\n\r\n";
        return Answer(fieldsLabel_, HeaderBlock(kept), range_);
      }
      case HeaderKind::kMime:
        return "BODY[" + p + ".MIME] " + Literal(pairs_.empty() ? std::string() : HeaderBlock(pairs_));
      case HeaderKind::kRfc822Header:
        return "RFC822.HEADER " + Literal(HeaderBlock(pairs_));
    }
    return {};
  }

  HeaderKind kind_;
  std::vector<int> partN_;
  Range range_;
  std::vector<std::string> upper_;
  std::string prefix_;
  FieldCut cut_;  // HEADER.FIELDS (.NOT) of the message's own header
  Pairs pairs_;
  std::string payload_;
  std::string_view head_;    // the message's own stored header section (in the row or payload_)
  std::string fieldsLabel_;  // HEADER.FIELDS (.NOT): the response's label
  std::string block_;        // the fields of the message's own header
};

// ---- content cut from the stored message bytes ----

// Items cut from the stored message bytes. BODY[] and RFC822 are those
// bytes as they are; BODY[part] and the TEXT forms parse them.
enum class PayloadKind { kBody, kRfc822, kText, kRfc822Text };

class payloadKW : public KW {
 public:
  payloadKW(PayloadKind kind, std::vector<int> partN, Range r, std::string prefix)
      : kind_(kind), partN_(std::move(partN)), range_(r), prefix_(std::move(prefix)) {}
  std::string Kw() const override {
    switch (kind_) {
      case PayloadKind::kBody: return "BODY";
      case PayloadKind::kRfc822: return "RFC822";
      case PayloadKind::kText: return "TEXT";
      case PayloadKind::kRfc822Text: return "RFC822.TEXT";
    }
    return {};
  }
  // The section form (TEXT) leaves \Seen to its BODY item.
  bool NeedSetSeen() const override { return kind_ != PayloadKind::kText; }
  Part QueryPart(Binder&) const override { return {"mp.data", PayloadJoin(prefix_)}; }
  Status Scan(const Rows& rows, int row, int col) override { return ScanPayload(rows, row, col, payload_); }
  std::string Result(const Context& ctx) override {
    if (kind_ == PayloadKind::kRfc822) return "RFC822 " + Literal(payload_);
    const std::string p = partNToStr(partN_);
    std::string label;
    switch (kind_) {
      case PayloadKind::kBody: label = "BODY[" + p + "]"; break;
      case PayloadKind::kText: label = "BODY[" + (p.empty() ? "" : p + ".") + "TEXT]"; break;
      default: label = "RFC822.TEXT"; break;
    }
    if (kind_ == PayloadKind::kBody && partN_.empty()) return Answer(label, payload_, range_);
    auto root = ParseStored(ctx, payload_);
    if (!root) return label + " {0}\r\n";
    if (kind_ == PayloadKind::kBody) {
      // A message that is not multipart is its own part 1; a multipart part
      // is its raw body, boundaries included; a leaf's line ends are CR LF,
      // as BODYSTRUCTURE counts them.
      const Entity* e = root->Part(ctx, partN_);
      if (!e) return label + " {0}\r\n";
      return Answer(label, e->IsMultipart() ? e->Body() : helpers::StringCrlf(e->Body()), range_);
    }
    // TEXT: the body of the message a message/rfc822 part holds.
    const Entity* e = partN_.empty() ? root.get() : root->SectionMessage(ctx, partN_);
    if (!e) return label + " {0}\r\n";
    return Answer(label, e->Body(), range_);
  }

 private:
  PayloadKind kind_;
  std::vector<int> partN_;
  Range range_;  // none for RFC822.TEXT
  std::string prefix_;
  std::string payload_;
};

// BODY and BODY.PEEK: the structure form, a section, or content; the
// section answers for the item, which only decides about \Seen.
class bodyKW : public KW {
 public:
  bodyKW(std::shared_ptr<KW> inner, bool setSeen) : inner_(std::move(inner)), setSeen_(setSeen) {}
  std::string Kw() const override { return "BODY"; }
  bool NeedSetSeen() const override { return setSeen_; }
  Part QueryPart(Binder& b) const override { return inner_->QueryPart(b); }
  Status Scan(const Rows& rows, int row, int col) override { return inner_->Scan(rows, row, col); }
  std::string Result(const Context& ctx) override { return inner_->Result(ctx); }

 private:
  std::shared_ptr<KW> inner_;
  bool setSeen_;
};

// ---- parser ----

bool IsPartNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

using Ctor = std::function<std::shared_ptr<KW>(const std::string& prefix)>;
const std::map<std::string, Ctor>& simpleItems() {
  static const std::map<std::string, Ctor> m = {
      {"BODYSTRUCTURE", newBodystructure},
      {"BODYSTRUCTURE.PEEK", newBodystructure},
      {"ENVELOPE", newEnvelope},
      {"FLAGS", [](const std::string& p) { return NewFlagsKW(p, FlagsMode::kRead); }},
      {"INTERNALDATE", [](const std::string&) { return newInternaldate(); }},
      {"RFC822",
       [](const std::string& p) {
         return std::make_shared<payloadKW>(PayloadKind::kRfc822, std::vector<int>{}, Range{}, p);
       }},
      {"RFC822.HEADER",
       [](const std::string& p) {
         return std::make_shared<headerKW>(HeaderKind::kRfc822Header, std::vector<int>{}, Range{},
                                           std::vector<std::string>{}, p);
       }},
      {"RFC822.SIZE", [](const std::string&) { return newRfc822Size(); }},
      {"RFC822.TEXT",
       [](const std::string& p) {
         return std::make_shared<payloadKW>(PayloadKind::kRfc822Text, std::vector<int>{}, Range{}, p);
       }},
      {"UID", [](const std::string&) { return NewUidKW(); }},
  };
  return m;
}

// A decimal number of the partial range; a number too large counts as the
// largest one.
int64_t RangeNumber(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return INT64_MAX;
  return v;
}

Range ParseRange(std::string_view set) {
  Range r;
  if (set.empty()) return r;
  size_t dot = set.find('.');
  r.start = RangeNumber(set.substr(0, dot));
  r.len = RangeNumber(set.substr(dot + 1));
  return r;
}

std::vector<std::string> SplitSingleSpace(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sp = s.find(' ', start);
    out.emplace_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

// BODY or BODY.PEEK with its bracket text: a section, a bare part number or
// nothing ("[]"); structure is the bracketless form.
Result<std::shared_ptr<KW>> newBody(const std::string& prefix, const std::string& section, const std::string& set,
                                    const std::string& partnum, bool structure, bool peek) {
  if (structure) return std::make_shared<bodyKW>(newBodyStructureForm(prefix), false);
  Range r = ParseRange(set);
  std::shared_ptr<KW> inner;
  if (!section.empty()) {
    auto g = helpers::ReGroupsToMap(maildir::mbox::FetchSectionRe(), section);
    if (!g) return commerr::Fail(errFetchUnknownBodyParam());
    std::string param = AsciiUpper((*g)["param"]);
    std::vector<int> partN = ORVO_TRY(partNToIntSlice((*g)["part_num"]));
    const std::string& headers = (*g)["headers"];
    if (param == "HEADER.FIELDS" || param == "HEADER.FIELDS.NOT") {
      if (headers.empty()) return commerr::Fail(errFetchNoHeaders());
      // A NUL cannot be bound as text: such a name is the client's error.
      if (headers.find('\0') != std::string::npos) return commerr::Fail(errFetchUnknownBodyParam());
      inner = std::make_shared<headerKW>(param == "HEADER.FIELDS" ? HeaderKind::kFields : HeaderKind::kFieldsNot,
                                         std::move(partN), r, SplitSingleSpace(TrimWs(headers)), prefix);
    } else if (param == "HEADER" || param == "TEXT" || param == "MIME") {
      if (!headers.empty()) return commerr::Fail(errFetchUnexpectedHeaders());
      if (param == "HEADER") {
        inner = std::make_shared<headerKW>(HeaderKind::kHeader, std::move(partN), r, std::vector<std::string>{},
                                           prefix);
      } else if (param == "TEXT") {
        inner = std::make_shared<payloadKW>(PayloadKind::kText, std::move(partN), r, prefix);
      } else {
        if (partN.empty()) return commerr::Fail(errFetchMimeOnlyForPart());
        inner = std::make_shared<headerKW>(HeaderKind::kMime, std::move(partN), Range{}, std::vector<std::string>{},
                                           prefix);
      }
    } else {
      return commerr::Fail(errFetchUnknownBodyParam());
    }
  } else {
    inner = std::make_shared<payloadKW>(PayloadKind::kBody, ORVO_TRY(partNToIntSlice(partnum)), r, prefix);
  }
  return std::make_shared<bodyKW>(std::move(inner), !peek);
}

}  // namespace

std::shared_ptr<KW> NewUidKW() {
  return std::make_shared<numberKW>("UID", "m.id");
}

std::shared_ptr<KW> NewFlagsKW(const std::string& prefix, FlagsMode mode) {
  return std::make_shared<flagsKW>(prefix, mode);
}

Status ReadFlagNames(const util::pg::Rows& rows, ifaces::MBox::FlagNameCache& cache) {
  for (int i = 0; i < rows.Count(); ++i) cache[ORVO_TRY(rows.Int(i, 0))] = std::string(rows.Text(i, 1));
  return Ok();
}

std::string FlagNamesStatement(const std::string& prefix) {
  return fmt::format("select id, name from {}", Tab(prefix, "flag"));
}

bool MarkFlagsSetSeen(KW& item) {
  auto* f = dynamic_cast<flagsKW*>(&item);
  if (!f) return false;
  f->SetMode(FlagsMode::kSetSeen);
  return true;
}

Result<std::vector<int>> partNToIntSlice(std::string_view text) {
  size_t b = text.find_first_not_of('.');
  if (b == std::string_view::npos) return std::vector<int>{};
  text = text.substr(b, text.find_last_not_of('.') - b + 1);
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty()) {
      int v = 0;
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      if (ec != std::errc() || p != piece.data() + piece.size()) return commerr::Fail(errFetchUnknownBodyParam());
      out.push_back(v);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::pair<std::string_view, std::string> Cut(std::string_view text, Range r) {
  if (!r.Set()) return {text, ""};
  const uint64_t len = text.size();
  const uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(r.start), len);
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(r.len), len - start);
  return {text.substr(start, count), fmt::format("<{}>", start)};
}

std::string JoinOn(std::string_view kind, const std::string& table, std::string_view alias) {
  return fmt::format("{} {} as {} on (m.id = {}.message_id)", kind, table, alias, alias);
}

std::string BoundedJoin(const std::string& join, const std::string& lo, const std::string& hi) {
  const size_t on = join.rfind(" on (m.id = ");
  if (on == std::string::npos || !join.ends_with(".message_id)")) return join;
  const size_t key = on + std::string_view(" on (m.id = ").size();
  const std::string column = join.substr(key, join.size() - 1 - key);
  return fmt::format("{} and {} >= {} and {} <= {})", std::string_view(join).substr(0, join.size() - 1), column, lo,
                     column, hi);
}

std::string HeaderBlock(const Pairs& pairs) {
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += "\r\n";
    out += helpers::StringCrlf(TrimWs(pairs[i].first + ": " + pairs[i].second));
  }
  if (!out.empty()) out += "\r\n\r\n";
  return out;
}

std::string Literal(std::string_view bytes) { return helpers::imapstr::Literal(bytes); }

Result<Chain> GenChainConstruct(const Context& ctx, const std::string& items, const ifaces::MBox& mbox) {
  const std::string& prefix = mbox.Prefix();
  std::string text = items;
  auto matches = helpers::ReGroupsToMapMultiple(maildir::mbox::FetchItemRe(), text);
  if (matches.size() == 1) {
    auto m = maildir::mbox::FetchMacros().find(AsciiUpper(matches[0]["kw"]));
    if (m != maildir::mbox::FetchMacros().end()) {
      text = m->second;
      matches = helpers::ReGroupsToMapMultiple(maildir::mbox::FetchItemRe(), text);
    }
  }
  if (matches.size() > 1 && !(text.starts_with("(") && text.ends_with(")")))
    return commerr::Fail(errFetchUnknownKW());

  Chain chain;
  for (auto& g : matches) {
    std::string kw = AsciiUpper(g["kw"]);
    if (kw == "BODY" || kw == "BODY.PEEK") {
      const bool peek = kw == "BODY.PEEK";
      std::shared_ptr<KW> item;
      if (g["arguments"].empty())
        item = ORVO_TRY(newBody(prefix, "", "", "", true, peek));
      else if (IsPartNumber(g["bodyargs"]))
        item = ORVO_TRY(newBody(prefix, "", g["set"], g["bodyargs"], false, peek));
      else
        item = ORVO_TRY(newBody(prefix, g["bodyargs"], g["set"], "", false, peek));
      chain.push_back(std::move(item));
      continue;
    }
    auto ctor = simpleItems().find(kw);
    if (ctor == simpleItems().end()) {
      journal::Debug(ctx, fmt::format("unknown FETCH item: {}", kw));
      return commerr::Fail(errFetchUnknownKW());
    }
    if (!g["bodyargs"].empty() || !g["set"].empty()) return commerr::Fail(errFetchUnexpectedKWParam());
    chain.push_back(ctor->second(prefix));
  }
  if (chain.empty()) return commerr::Fail(errFetchUnknownKW());
  // Flags read as they are: ids named through the folder's cache.
  for (auto& item : chain)
    if (auto* f = dynamic_cast<flagsKW*>(item.get())) {
      f->SetNames(mbox.FlagNames());
      f->SetFlagsColumn(mbox.ServerTraits().flagsColumn);
    }
  return chain;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
