// Address fields read into ENVELOPE address structures, strictly first, then leniently.
#include "qaxlibs/orvomail/envelope.h"

#include <utility>

#include "qaxlibs/helpers/utf8/utf8.h"
#include "qaxlibs/orvomail/address.h"

namespace orvo::orvomail {

namespace {

std::string_view TrimWhite(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A mailbox from its local part and the rest: "local@host", or no host.
EnvelopeAddress Mailbox(std::optional<std::string> name, std::optional<std::string> adl, std::string_view local,
                        std::optional<std::string_view> rest) {
  EnvelopeAddress a;
  if (name && !name->empty()) a.name = std::move(name);
  a.adl = std::move(adl);
  a.mailbox = std::string(TrimWhite(local));
  if (rest) a.host = std::string(TrimWhite(rest->substr(0, rest->find('@'))));
  return a;
}

// Whether the lenient reader takes local ["@" rest] as a mailbox: a local
// part, and a domain without another "@" when there is an "@".
bool Plausible(std::string_view local, std::optional<std::string_view> rest) {
  if (TrimWhite(local).empty() || local.find_first_of("<>") != std::string_view::npos) return false;
  return !rest || (!TrimWhite(*rest).empty() && rest->find_first_of("@<>") == std::string_view::npos);
}

// The strict parsers refuse invalid UTF-8, and so does the lenient reader.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = helpers::utf8::DecodeRune(s.substr(i)).size;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

EnvelopeAddress FromAddress(const Address& a) {
  std::string_view addr = a.Address;
  size_t at = addr.find('@');
  if (at == std::string_view::npos) return Mailbox(a.Name, std::nullopt, addr, std::nullopt);
  return Mailbox(a.Name, std::nullopt, addr.substr(0, at), addr.substr(at + 1));
}

EnvelopeAddress GroupStart(std::string name) { return {std::nullopt, std::nullopt, std::move(name), std::nullopt}; }

// The reader for lists the strict parsers refuse: words (atoms, quoted
// strings) up to a special; "<...>" ends a mailbox with the words before it
// as its name, ":" opens a group named by them, ";" closes it, "," ends a
// bare addr-spec; comments are skipped.
class Lenient {
 public:
  explicit Lenient(std::string_view s) : s_(s) {}

  std::vector<EnvelopeAddress> Read() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
        gap_ = true;
      } else if (c == '(') {
        SkipComment();
        gap_ = true;
      } else if (c == '"') {
        Word(Quoted(), true);
      } else if (c == '<') {
        Angle();
      } else if (c == ':' && !inGroup_) {
        ++i_;
        out_.push_back(GroupStart(Phrase()));
        inGroup_ = true;
        Reset();
      } else if (c == ';' || c == ',') {
        ++i_;
        Flush();
        if (c == ';' && inGroup_) {
          out_.push_back({});
          inGroup_ = false;
        }
      } else {
        size_t b = i_;
        while (i_ < s_.size() && std::string_view(" \t\r\n()\"<>,;").find(s_[i_]) == std::string_view::npos &&
               !(s_[i_] == ':' && !inGroup_))
          ++i_;
        if (i_ == b) {
          ++i_;  // a stray ")" or ">": no word
          gap_ = true;
          continue;
        }
        Word(std::string(s_.substr(b, i_ - b)));
      }
    }
    Flush();
    if (inGroup_) out_.push_back({});
    return std::move(out_);
  }

 private:
  // A word of the entry. After a space, a complete addr-spec before it
  // ("a@b c@d") is an entry of its own.
  void Word(std::string w, bool quoted = false) {
    if (gap_ && !spec_.empty()) {
      if (at_ != std::string::npos && at_ + 1 < spec_.size() && !done_)
        Flush();
      else
        spec_ += ' ';
    }
    gap_ = false;
    if (!quoted && at_ == std::string::npos && w.find('@') != std::string::npos) at_ = spec_.size() + w.find('@');
    spec_ += w;
    words_.push_back(std::move(w));
  }
  std::string Phrase() const {
    std::string name;
    for (const auto& w : words_) {
      if (!name.empty()) name += ' ';
      name += w;
    }
    return name;
  }
  void Reset() {
    words_.clear();
    spec_.clear();
    done_ = false;
    gap_ = false;
    at_ = std::string::npos;
  }
  // The end of an entry: a bare addr-spec when no angle address came.
  void Flush() {
    if (!done_ && !spec_.empty()) {
      std::string_view spec = spec_;
      std::string_view local = spec.substr(0, at_);
      std::optional<std::string_view> rest;
      if (at_ != std::string::npos) rest = spec.substr(at_ + 1);
      if (Plausible(local, rest)) out_.push_back(Mailbox(std::nullopt, std::nullopt, local, rest));
    }
    Reset();
  }
  void SkipComment() {
    int depth = 0;
    for (; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '(') {
        ++depth;
      } else if (s_[i_] == ')' && --depth == 0) {
        ++i_;
        return;
      }
    }
  }
  // At '"': the string's content without its escapes.
  std::string Quoted() {
    std::string out;
    for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      out.push_back(s_[i_]);
    }
    ++i_;
    return out;
  }
  // At '<': [route ":"] local ["@" host] ">".
  void Angle() {
    ++i_;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
    std::optional<std::string> adl;
    if (i_ < s_.size() && s_[i_] == '@') {
      size_t colon = s_.find_first_of(":>", i_);
      if (colon != std::string_view::npos && s_[colon] == ':') {
        adl.emplace();
        for (char r : s_.substr(i_, colon - i_))
          if (!blank(r)) adl->push_back(r);
        i_ = colon + 1;
      }
    }
    std::string local;
    std::optional<std::string> rest;
    while (i_ < s_.size() && s_[i_] != '>') {
      if (s_[i_] == '"') {
        (rest ? *rest : local) += Quoted();
      } else if (s_[i_] == '@' && !rest) {
        rest.emplace();
        ++i_;
      } else {
        (rest ? *rest : local).push_back(s_[i_++]);
      }
    }
    if (i_ < s_.size()) ++i_;
    std::optional<std::string_view> restView;
    if (rest) restView = *rest;
    if (Plausible(local, restView)) out_.push_back(Mailbox(Phrase(), std::move(adl), local, restView));
    Reset();
    done_ = true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<EnvelopeAddress> out_;
  std::vector<std::string> words_;
  std::string spec_;                 // the entry's words, joined
  size_t at_ = std::string::npos;    // the "@" of spec_ outside quoted strings
  bool done_ = false;
  bool inGroup_ = false;
  bool gap_ = false;  // space or a comment since the last word
};

}  // namespace

Result<std::vector<EnvelopeAddress>> EnvelopeAddresses(std::string_view value) {
  std::vector<EnvelopeAddress> out;
  auto grouped = ParseAddressGroups(value);
  if (grouped && !grouped->Groups.empty()) {
    size_t next = 0;
    auto members = [&](size_t end) {
      for (; next < end; ++next) out.push_back(FromAddress(grouped->Addresses[next]));
    };
    for (const auto& g : grouped->Groups) {
      members(g.Begin);
      out.push_back(GroupStart(std::string(TrimWhite(g.Name))));
      members(g.End);
      out.push_back({});
    }
    members(grouped->Addresses.size());
    return out;
  }
  // The normaliser splits at every comma outside quotes, which can break an
  // entry (a comment holding a comma); such a list may still parse as written.
  auto list = ParseAddressList(NormalizeAddressList(value));
  if (!list) {
    if (auto raw = ParseAddressList(value)) list = std::move(raw);
  }
  if (list) {
    for (const auto& a : *list) out.push_back(FromAddress(a));
    return out;
  }
  if (ValidUtf8(value)) out = Lenient(value).Read();
  if (out.empty()) return commerr::Fail(list.error());
  return out;
}

}  // namespace orvo::orvomail
