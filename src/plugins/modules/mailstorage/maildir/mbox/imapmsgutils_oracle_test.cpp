// The ENVELOPE and BODYSTRUCTURE texts of a corpus, decoded back into fields
// and compared with what Python's email package finds in the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

using nlohmann::json;

// IMAP data: NIL -> null, quoted strings and literals -> strings, numbers, lists -> arrays.
class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser; the test parses strings held by the
  // results.
  explicit Parser(std::string_view s) : s_(s) {}
  // The text must be exactly one value. A stray ")" or a literal whose count is too small leaves
  // octets over and fails here.
  json Parse() {
    json v = Value();
    if (pos_ != s_.size()) Fail("trailing data");
    return v;
  }

 private:
  // Throws rather than recording a failure, because the callers run inside ASSERT_NO_THROW, which
  // then prints the text.
  [[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(fmt::format("{} at {} in {}", what, pos_, s_));
  }
  // Recursive descent on the first octet. Each branch leaves pos_ just after the value it read,
  // which the list loop and Parse rely on.
  json Value() {
    if (pos_ >= s_.size()) Fail("unexpected end");
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      json arr = json::array();
      while (pos_ < s_.size() && s_[pos_] != ')') {
        // The space between elements is optional, as addresses and body parts follow each other
        // directly: "(...)(...)". A space before ")" still fails, as no value starts there.
        if (!arr.empty() && s_[pos_] == ' ') ++pos_;
        arr.push_back(Value());
      }
      if (pos_ >= s_.size()) Fail("unclosed list");
      ++pos_;
      return arr;
    }
    if (c == '"') {
      std::string out;
      for (++pos_; pos_ < s_.size() && s_[pos_] != '"'; ++pos_) {
        // The octet after a backslash is taken as it is, so an escaped quote does not end the
        // string.
        if (s_[pos_] == '\\') ++pos_;
        out.push_back(s_[pos_]);
      }
      if (pos_ >= s_.size()) Fail("unclosed string");
      ++pos_;
      return out;
    }
    if (c == '{') {
      // The count is in octets and the data is not scanned, so quotes, brackets and line ends in
      // it are plain content. With "{3}", CR LF, "x", LF, "y", n is 3 and pos_ lands on "x". A
      // count past the end leaves pos_ beyond the text, which fails as an unclosed list or
      // trailing data.
      size_t close = s_.find("}\r\n", pos_);
      if (close == std::string_view::npos) Fail("bad literal");
      size_t n = std::stoul(std::string(s_.substr(pos_ + 1, close - pos_ - 1)));
      pos_ = close + 3;
      std::string out(s_.substr(pos_, n));
      pos_ += n;
      return out;
    }
    // Reached only outside quotes, so a quoted "NIL" remains a string and a missing value can be
    // told from it.
    if (s_.substr(pos_, 3) == "NIL") {
      pos_ += 3;
      return nullptr;
    }
    size_t end = s_.find_first_not_of("0123456789", pos_);
    if (end == pos_) Fail("unexpected character");
    if (end == std::string_view::npos) end = s_.size();
    json n = std::stoll(std::string(s_.substr(pos_, end - pos_)));
    pos_ = end;
    return n;
  }
  std::string_view s_;
  size_t pos_ = 0;
};

// Turns the flat list of names and values into an object: ("charset" "utf-8") becomes {"charset":
// "utf-8"}. Order no longer matters in the comparison, and a repeated name keeps its last value.
json Params(const json& v) {
  if (v.is_null()) return nullptr;
  json o = json::object();
  for (size_t i = 0; i + 1 < v.size(); i += 2) o[v[i].get<std::string>()] = v[i + 1];
  return o;
}

// The mailboxes of an address list; the oracle lists a group's members in
// its place, so the group markers (host NIL) are left out.
json Addresses(const json& v) {
  if (v.is_null()) return nullptr;
  json out = json::array();
  for (const auto& a : v)
    if (!a.at(3).is_null()) out.push_back(json::array({a.at(0), a.at(2), a.at(3)}));
  // A list of nothing but group markers, as "undisclosed-recipients:;" gives, counts as a missing
  // field.
  if (out.empty()) return nullptr;
  return out;
}

json EnvelopeFields(const json& v) {
  const char* names[] = {"date", "subject", "from", "sender", "reply-to", "to", "cc", "bcc", "in-reply-to",
                         "message-id"};
  json o = json::object();
  // Positions 2 to 7, from through bcc, are address lists; the others are strings or NIL. A list
  // of fewer than ten makes at() throw.
  for (size_t i = 0; i < 10; ++i) o[names[i]] = (i >= 2 && i <= 7) ? Addresses(v.at(i)) : v.at(i);
  return o;
}

// Reads disposition, language and location from index at onwards. When the list ends before that,
// as in BODY, the keys stay absent instead of null, which keeps the two forms distinct.
void Extension(json& node, const json& v, size_t at) {
  if (v.size() <= at) return;
  const json& d = v.at(at);
  node["disposition"] = d.is_null() ? json(nullptr) : json::array({d.at(0), Params(d.at(1))});
  node["language"] = v.at(at + 1);
  node["location"] = v.at(at + 2);
}

json Structure(const json& v) {
  json node = json::object();
  if (v.at(0).is_array()) {
    size_t i = 0;
    node["type"] = "multipart";
    node["parts"] = json::array();
    // The parts are the leading lists; the first element that is not a list is the subtype. If
    // there is none, at() throws and the test reports the text.
    for (; v.at(i).is_array(); ++i) node["parts"].push_back(Structure(v[i]));
    node["subtype"] = v.at(i);
    if (v.size() > i + 1) {
      node["params"] = Params(v.at(i + 1));
      Extension(node, v, i + 2);
    }
    return node;
  }
  node["type"] = v.at(0);
  node["subtype"] = v.at(1);
  node["params"] = Params(v.at(2));
  node["id"] = v.at(3);
  node["description"] = v.at(4);
  node["encoding"] = v.at(5);
  node["size"] = v.at(6);
  node["lines"] = nullptr;
  // Index of the body MD5, the first extension field: 7 for a plain leaf, 8 after a text line
  // count, 10 after the envelope, inner structure and line count of a message. The kind of element
  // 7 decides, so the type name is not consulted.
  size_t ext = 7;
  if (v.size() > 7 && v.at(7).is_array()) {
    node["envelope"] = EnvelopeFields(v.at(7));
    node["inner"] = Structure(v.at(8));
    node["lines"] = v.at(9);
    ext = 10;
  } else if (v.size() > 7 && v.at(7).is_number()) {
    node["lines"] = v.at(7);
    ext = 8;
  }
  if (v.size() > ext) {
    EXPECT_TRUE(v.at(ext).is_null()) << "body MD5";
    Extension(node, v, ext + 1);
  }
  return node;
}

// Drops what BODYSTRUCTURE has beyond BODY.
void StripExtension(json& node) {
  for (const char* k : {"disposition", "language", "location"}) node.erase(k);
  if (node.contains("parts")) {
    // Only a multipart loses its parameters, since BODY leaves them out there but keeps them for a
    // leaf.
    node.erase("params");
    for (auto& p : node["parts"]) StripExtension(p);
  }
  if (node.contains("inner")) StripExtension(node["inner"]);
}

// The oracle keeps no stored bytes of a part it parsed as an encapsulated
// message (every message/* type): it reports their size as null.
void DropUnknownSizes(json& node, const json& oracle) {
  // Differing shapes are left as they are, so that the comparison afterwards reports them.
  if (!node.is_object() || !oracle.is_object()) return;
  if (oracle.contains("size") && oracle["size"].is_null() && node.contains("size")) {
    node["size"] = nullptr;
    node["lines"] = nullptr;
  }
  if (node.contains("inner") && oracle.contains("inner")) DropUnknownSizes(node["inner"], oracle["inner"]);
  if (node.contains("parts") && oracle.contains("parts"))
    for (size_t i = 0; i < node["parts"].size() && i < oracle["parts"].size(); ++i)
      DropUnknownSizes(node["parts"][i], oracle["parts"][i]);
}

TEST(ImapTextsOracle, AgreesWithPythonEmailOverCorpus) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) {
    ORVO_SKIP_OR_FAIL(python << " missing");
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(MSG_TESTDATA))
    if (e.path().extension() == ".eml") files.push_back(e.path().string());
  // Directory order is unspecified; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  // Keeps the test from passing on an empty or wrongly set corpus directory.
  ASSERT_GE(files.size(), 15u);

  std::string cmd = fmt::format("{} {}/oracle.py", python, MSG_TESTDATA);
  for (const auto& f : files) cmd += fmt::format(" '{}'", f);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  // Reads to the end of output before pclose, as closing the pipe earlier could cut the script
  // short and spoil its exit status.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << "oracle failed";
  const json oracle = json::parse(out);

  const Context ctx = orvo::testing::CtxWithValues();
  for (const auto& path : files) {
    const std::string name = std::filesystem::path(path).filename().string();
    SCOPED_TRACE(name);
    auto env = EnvelopeOfFile(ctx, path);
    auto bs = BodystructureOfFile(ctx, path);
    ASSERT_TRUE(env && bs);

    json full, brief, envelope;
    ASSERT_NO_THROW(full = Structure(Parser(bs->Bodystructure).Parse())) << bs->Bodystructure;
    ASSERT_NO_THROW(brief = Structure(Parser(bs->Body).Parse())) << bs->Body;
    ASSERT_NO_THROW(envelope = EnvelopeFields(Parser(*env).Parse())) << *env;

    // Copied before DropUnknownSizes clears sizes in full, because the BODY text still carries
    // them.
    json stripped = full;
    StripExtension(stripped);
    EXPECT_EQ(stripped, brief) << "BODY is BODYSTRUCTURE without extension data\n" << bs->Body;

    DropUnknownSizes(full, oracle.at(name).at("body"));
    EXPECT_EQ(full, oracle.at(name).at("body")) << bs->Bodystructure;
    EXPECT_EQ(envelope, oracle.at(name).at("envelope")) << *env;
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
