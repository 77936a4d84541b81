/*
 * Turns the body of a MIME part into UTF-8 text through a chain of pull readers: a transfer
 * decoder on the source, then a charset converter on top. Each reader keeps a block of output and
 * refills it when it runs out, carrying half-finished units over from one block to the next. An
 * error or the end is stored and handed out after the output made before it. Charset labels are
 * first resolved to a converter name ICU knows; if any step of the setup fails, the caller gets
 * the original body back with the error.
 */
#include "qaxlibs/rawmessage/textbody.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::rawmessage {

namespace {

constexpr size_t kBuf = 4096;

// Changes ASCII letters only and ignores the locale, so labels compare alike on every system.
std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}

// ---- base64 ----

class Base64Reader : public Reader {
 public:
  // The table is built once and shared by all readers. Alphabet bytes map to 0 to 63 and the
  // others to negative codes: -1 not allowed, -2 line end, -3 padding. The fast path in Fill
  // relies on these being negative.
  explicit Base64Reader(ReaderPtr src) : src_(std::move(src)) {
    static const auto table = [] {
      std::array<int8_t, 256> t;
      t.fill(-1);
      const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
      t['\r'] = -2;
      t['\n'] = -2;
      t['='] = -3;
      return t;
    }();
    t_ = table.data();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    // Loops because a block may give no output, for instance when it holds just line ends. The
    // error is looked at after the output is used up, so bytes decoded ahead of bad input still
    // reach the caller.
    while (out_pos_ == out_.size()) {
      if (err_) return std::unexpected(err_);
      Fill();
    }
    size_t k = std::min(n, out_.size() - out_pos_);
    std::memcpy(buf, out_.data() + out_pos_, k);
    out_pos_ += k;
    return k;
  }

 private:
  // The position counts alphabet and padding characters taken so far; line ends are left out of
  // it.
  void Fail(size_t at) { err_ = commerr::Errorf("illegal base64 data at input byte {}", at); }

  void Fill() {
    out_.clear();
    out_pos_ = 0;
    char in[kBuf * 4];
    auto r = src_->Read(in, sizeof in);
    if (!r) {
      // The source ended inside a group of four, so the data is cut short. "TQ=" fails here with
      // three characters held.
      if (IsEOF(r.error()) && qn_ != 0 && !done_) return Fail(pos_);
      err_ = r.error();
      return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    size_t len = *r;
    out_.reserve(len);
    for (size_t i = 0; i < len; ++i) {
      // Fast path: four alphabet bytes in a row.
      if (qn_ == 0 && !done_) {
        while (i + 4 <= len) {
          int a = t_[p[i]], b = t_[p[i + 1]], c = t_[p[i + 2]], d = t_[p[i + 3]];
          // One negative code sets the sign of the OR, which checks four bytes in one test. The
          // group then goes through the byte-by-byte path below.
          if ((a | b | c | d) < 0) break;
          // "TWFu" gives 19, 22, 5, 46, together 0x4D616E, the bytes of "Man".
          uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
          char o[3] = {char(v >> 16), char(v >> 8), char(v)};
          out_.append(o, 3);
          i += 4;
          pos_ += 4;
        }
        // The fast loop may have used up the block; without this the next line would read past it.
        if (i >= len) break;
      }
      int v = t_[p[i]];
      // Comes before the checks below, so that line ends are still accepted after the padding.
      if (v == -2) continue;
      // Once padding has started, an alphabet byte is an error, and after a padded group anything
      // but a line end is.
      if (v == -1 || (done_) || (v >= 0 && pad_ > 0)) return Fail(pos_);
      if (v == -3) {
        // Padding can stand in the third or fourth place only, as one character alone does not
        // hold a whole byte.
        if (qn_ < 2) return Fail(pos_);
        ++pad_;
        q_[qn_++] = 0;
      } else {
        q_[qn_++] = static_cast<uint8_t>(v);
      }
      ++pos_;
      if (qn_ == 4) {
        uint32_t w = (uint32_t(q_[0]) << 18) | (uint32_t(q_[1]) << 12) | (uint32_t(q_[2]) << 6) | q_[3];
        char o[3] = {char(w >> 16), char(w >> 8), char(w)};
        // Each padding character takes one byte off: "TQ==" gives 19, 16, 0, 0, or 0x4D0000, of
        // which "M" is written.
        out_.append(o, 3 - pad_);
        if (pad_ > 0) done_ = true;
        qn_ = 0;
      }
    }
  }

  ReaderPtr src_;
  const int8_t* t_;
  std::string out_;
  size_t out_pos_ = 0;
  // The group being collected and its count outlive a call of Fill, as a group may be split
  // between two blocks or by line ends.
  uint8_t q_[4] = {};
  int qn_ = 0;
  int pad_ = 0;
  bool done_ = false;
  size_t pos_ = 0;
  Error err_;
};

// ---- quoted-printable ----

int Hex(unsigned char c) {
  // Both letter cases count as digits; the result is -1 for any other byte.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes quoted-printable one byte at a time with a state machine, so that an escape, a line end
// or a run of blanks may be split between two blocks. Malformed escapes are passed on as text,
// except one cut off after its first digit at the end of the input, which is an error.
class QPReader : public Reader {
 public:
  explicit QPReader(ReaderPtr src) : src_(std::move(src)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    while (out_pos_ == out_.size()) {
      if (err_) return std::unexpected(err_);
      Fill();
    }
    size_t k = std::min(n, out_.size() - out_pos_);
    std::memcpy(buf, out_.data() + out_pos_, k);
    out_pos_ += k;
    return k;
  }

 private:
  // kCR: a CR whose next byte is not known yet. kEq: after "=". kEq1: after "=" and one hex digit,
  // kept in h1_. kEqWS: "=" and blanks, which may still be a soft line break. kEqCR: the same with
  // a CR seen.
  enum State { kNormal, kCR, kEq, kEq1, kEqWS, kEqCR };

  // Blanks wait in ws_ until the next byte tells whether they end the line. They have to go out
  // before that byte, or the order of the text would change.
  void FlushWS() {
    out_ += ws_;
    ws_.clear();
  }

  void Step(unsigned char c) {
    // return means that c is used up; continue runs the same c again in the state just set.
    for (;;) {
      switch (st_) {
        case kNormal:
          if (c == ' ' || c == '\t') {
            ws_.push_back(static_cast<char>(c));
            // Bounds the memory: a run of 4096 blanks is passed on without waiting for the end of
            // the line.
            if (ws_.size() >= kBuf) FlushWS();
          } else if (c == '\r') {
            st_ = kCR;
          } else if (c == '\n') {
            ws_.clear();
            out_.push_back('\n');
          } else if (c == '=') {
            // Besides keeping the order, this empties ws_, which the states after "=" use for
            // blanks of their own.
            FlushWS();
            st_ = kEq;
          } else {
            FlushWS();
            out_.push_back(static_cast<char>(c));
          }
          return;
        case kCR:
          st_ = kNormal;
          if (c == '\n') {
            ws_.clear();
            out_ += "\r\n";
            return;
          }
          // A CR without LF is ordinary text, so the blanks before it were not at a line end and
          // are kept.
          FlushWS();
          out_.push_back('\r');
          continue;  // c again
        case kEq:
          if (Hex(c) >= 0) {
            // Kept as written, not as a number, because it is output as text if the second digit
            // is missing.
            h1_ = static_cast<char>(c);
            st_ = kEq1;
          } else if (c == '\n') {
            st_ = kNormal;  // soft line break
          } else if (c == '\r') {
            st_ = kEqCR;
          } else if (c == ' ' || c == '\t') {
            ws_.push_back(static_cast<char>(c));
            st_ = kEqWS;
          } else {
            // An invalid escape is taken literally.
            out_.push_back('=');
            st_ = kNormal;
            continue;
          }
          return;
        case kEq1:
          st_ = kNormal;
          if (Hex(c) >= 0) {
            // "=4a" gives 4 * 16 + 10 = 74, the letter J. "=4G" comes out unchanged: "=4" here,
            // then G as a normal byte.
            out_.push_back(static_cast<char>(Hex(static_cast<unsigned char>(h1_)) * 16 + Hex(c)));
            return;
          }
          out_.push_back('=');
          out_.push_back(h1_);
          continue;
        case kEqWS:
          if (c == ' ' || c == '\t') {
            // Blanks past kBuf are not stored, which bounds the buffer while the end of the line
            // is awaited.
            if (ws_.size() < kBuf) ws_.push_back(static_cast<char>(c));
            return;
          }
          if (c == '\n') {
            ws_.clear();
            st_ = kNormal;
            return;
          }
          if (c == '\r') {
            st_ = kEqCR;
            return;
          }
          // No soft line break after all, so the "=" and its blanks are given back as text before
          // c is handled.
          out_.push_back('=');
          FlushWS();
          st_ = kNormal;
          continue;
        case kEqCR:
          if (c == '\n') {
            ws_.clear();
            st_ = kNormal;
            return;
          }
          out_.push_back('=');
          FlushWS();
          out_.push_back('\r');
          st_ = kNormal;
          continue;
      }
    }
  }

  void Finish() {
    // Settles what is pending when the source ends. A lone CR is text, half an escape is an error,
    // and a final "=", with or without blanks or a CR, counts as a soft line break and gives
    // nothing. Blanks still waiting are dropped as trailing ones.
    switch (st_) {
      case kCR: out_.push_back('\r'); break;
      case kEq1:
        err_ = commerr::New("quotedprintable: unexpected EOF in escape");
        return;
      case kEqCR: break;
      default: break;
    }
    ws_.clear();
    st_ = kNormal;
  }

  void Fill() {
    out_.clear();
    out_pos_ = 0;
    char in[kBuf];
    auto r = src_->Read(in, sizeof in);
    if (!r) {
      if (IsEOF(r.error())) {
        Finish();
        // Finish may have set an error of its own, which the plain end must not replace.
        if (!err_) err_ = orvotypes::ErrEOF();
        return;
      }
      err_ = r.error();
      return;
    }
    out_.reserve(*r);
    for (size_t i = 0; i < *r; ++i) {
      unsigned char c = in[i];
      // Shortcut for ordinary text. It needs ws_ to be empty, as otherwise c would overtake the
      // blanks waiting there.
      if (st_ == kNormal && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '=' && ws_.empty()) {
        out_.push_back(static_cast<char>(c));
        continue;
      }
      Step(c);
    }
  }

  ReaderPtr src_;
  std::string out_;
  size_t out_pos_ = 0;
  std::string ws_;
  State st_ = kNormal;
  char h1_ = 0;
  Error err_;
};

// ---- charsets ----

void ToReplacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                   UConverterCallbackReason reason, UErrorCode* err) {
  // The later reasons are notices of reset, close or clone and not bad input, so nothing may be
  // written for them.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar r = 0xFFFD;
  *err = U_ZERO_ERROR;
  // Clearing the error above lets the conversion go on, with one U+FFFD in place of the bad
  // sequence.
  ucnv_cbToUWriteUChars(args, &r, 1, 0, err);
}

// Converts the source to UTF-8 through UTF-16, a block at a time. It owns both converters and
// closes them. While the text is plain ASCII in a suitable charset it copies blocks without using
// ICU.
class CharsetReader : public Reader {
 public:
  // asciiAsIs: the charset writes the bytes below 0x80 as the same
  // characters, one byte each and without state (a run of them is copied
  // as it is, until the first other byte).
  CharsetReader(ReaderPtr src, UConverter* cnv, UConverter* u8, bool asciiAsIs)
      : src_(std::move(src)), cnv_(cnv), u8_(u8), asciiAsIs_(asciiAsIs) {
    // Equal pointers mean an empty pivot buffer. ICU moves them on each call, and they are kept
    // because UTF-16 text may be left over for the next call.
    pivot_src_ = pivot_tgt_ = pivot_;
  }
  ~CharsetReader() override {
    ucnv_close(cnv_);
    ucnv_close(u8_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    // A block may give no output, for example when it holds just the first byte of a two-byte
    // character.
    while (out_len_ == out_pos_) {
      if (err_) return std::unexpected(err_);
      Convert();
    }
    size_t k = std::min(n, out_len_ - out_pos_);
    std::memcpy(buf, out_ + out_pos_, k);
    out_pos_ += k;
    return k;
  }

 private:
  void Convert() {
    out_len_ = out_pos_ = 0;
    if (finished_) {
      err_ = orvotypes::ErrEOF();
      return;
    }
    // Input the converter has not taken yet is used up before in_ is filled again, since filling
    // overwrites it.
    if (in_pos_ == in_len_ && !src_eof_) {
      in_pos_ = in_len_ = 0;
      auto r = src_->Read(in_, sizeof in_);
      if (!r) {
        if (!IsEOF(r.error())) {
          err_ = r.error();
          return;
        }
        // The end is not passed on yet: the converter still has to be flushed, as it may hold an
        // incomplete character.
        src_eof_ = true;
      } else {
        in_len_ = *r;
      }
    }
    if (asciiAsIs_) {
      const char* from = in_ + in_pos_;
      const size_t n = in_len_ - in_pos_;
      // Eight bytes at a time while none has its high bit, then one by one.
      size_t k = 0;
      for (uint64_t w = 0; k + 8 <= n; k += 8) {
        std::memcpy(&w, from + k, 8);
        if (w & 0x8080808080808080ull) break;
      }
      while (k < n && static_cast<unsigned char>(from[k]) < 0x80) ++k;
      // This does not go back on later: from here the converter has state, and a byte below 0x80
      // may belong to a sequence it has begun.
      if (k < n) asciiAsIs_ = false;  // the converter takes it from the first other byte on
      // With k at 0 and the flag still set the block is empty, as at the end of the source, and
      // finished_ has to be set below. With k at 0 and the flag cleared, the converter takes over
      // at once. The copy fits because in_ and out_ have the same size.
      if (k > 0 || asciiAsIs_) {
        std::memcpy(out_, from, k);
        out_len_ = k;
        in_pos_ += k;
        if (src_eof_ && in_pos_ == in_len_) finished_ = true;
        return;
      }
    }
    char* target = out_;
    const char* source = in_ + in_pos_;
    UErrorCode e = U_ZERO_ERROR;
    // Reset is false, so both converters and the pivot carry on from the last call. Flush is set
    // once the source has ended, which turns an incomplete last character into a replacement.
    ucnv_convertEx(u8_, cnv_, &target, out_ + sizeof out_, &source, in_ + in_len_, pivot_, &pivot_src_,
                   &pivot_tgt_, pivot_ + kBuf, false, src_eof_, &e);
    in_pos_ = static_cast<size_t>(source - in_);
    out_len_ = static_cast<size_t>(target - out_);
    // A full output block is normal. Returning before the check of finished_ matters: all input
    // may be taken while converted text still waits in the pivot or the converter, and the next
    // call fetches it.
    if (e == U_BUFFER_OVERFLOW_ERROR) return;
    if (U_FAILURE(e)) {
      err_ = commerr::Errorf("charset conversion failed: {}", u_errorName(e));
      return;
    }
    if (src_eof_ && in_pos_ == in_len_) finished_ = true;
  }

  ReaderPtr src_;
  UConverter* cnv_;
  UConverter* u8_;
  char in_[kBuf];
  size_t in_len_ = 0, in_pos_ = 0;
  char out_[kBuf];
  size_t out_len_ = 0, out_pos_ = 0;
  UChar pivot_[kBuf];
  UChar* pivot_src_;
  UChar* pivot_tgt_;
  bool src_eof_ = false;
  bool finished_ = false;
  bool asciiAsIs_;
  Error err_;
};

// Whether cnv (a fresh converter) reads each byte below 0x80 as that
// character with no state: the ASCII-based single-byte charsets, Latin-1,
// US-ASCII and UTF-8 (not UTF-7, the ISO-2022 ones, EBCDIC...). Leaves cnv
// reset.
bool AsciiAsIs(UConverter* cnv) {
  UErrorCode e = U_ZERO_ERROR;
  // Multi-byte and stateful types are refused outright. A single-byte type may still be EBCDIC, so
  // it is tested below by converting the bytes 0 to 127.
  switch (ucnv_getType(cnv)) {
    case UCNV_US_ASCII:
    case UCNV_UTF8:
    case UCNV_LATIN_1:
      return true;
    case UCNV_SBCS: break;
    default: return false;
  }
  char in[128];
  for (int i = 0; i < 128; ++i) in[i] = static_cast<char>(i);
  UChar out[256];
  const int32_t n = ucnv_toUChars(cnv, out, 256, in, 128, &e);
  // The caller goes on to use this converter for the body, so no state of the trial may remain.
  ucnv_reset(cnv);
  if (U_FAILURE(e) || n != 128) return false;
  for (int i = 0; i < 128; ++i)
    if (out[i] != UChar(i)) return false;
  return true;
}

// Searched before ICU's own aliases, so its choices win: "gb2312" opens GBK, not the converter ICU
// would pick. Keys must be in lower case, as LookupCharset lowers the label first.
const std::map<std::string, std::string, std::less<>>& CharsetTable() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"big5", "Big5"},
      {"euc-jp", "EUC-JP"},
      {"gbk", "GBK"},
      {"gb2312", "GBK"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"iso-8859-1", "ISO-8859-1"},
      {"iso-8859-2", "ISO-8859-2"},
      {"iso-8859-3", "ISO-8859-3"},
      {"iso-8859-4", "ISO-8859-4"},
      {"iso-8859-10", "ISO-8859-10"},
      {"iso-8859-13", "ISO-8859-13"},
      {"iso-8859-14", "ISO-8859-14"},
      {"iso-8859-15", "ISO-8859-15"},
      {"iso-8859-16", "ISO-8859-16"},
      {"koi8-r", "KOI8-R"},
      {"shift_jis", "Shift_JIS"},
      {"windows-1250", "windows-1250"},
      {"windows-1251", "windows-1251"},
      {"windows-1252", "windows-1252"},
  };
  return t;
}

// Encoding labels of the WHATWG Encoding Standard that the IANA aliases do not
// already cover. An empty converter: a label the standard knows with no decoder here.
const std::map<std::string, std::string, std::less<>>& WhatwgLabels() {
  static const auto t = [] {
    std::map<std::string, std::string, std::less<>> m = {
        {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
        {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
        {"866", "ibm-866"}, {"cp866", "ibm-866"}, {"csibm866", "ibm-866"}, {"ibm866", "ibm-866"},
        {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8_r", "KOI8-R"}, {"cskoi8r", "KOI8-R"},
        {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
        {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
        {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
        {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
        {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
        {"ascii", "windows-1252"}, {"us-ascii", "windows-1252"}, {"ansi_x3.4-1968", "windows-1252"},
        {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
        {"iso-ir-100", "windows-1252"}, {"l1", "windows-1252"}, {"latin1", "windows-1252"},
        {"x-cp1252", "windows-1252"}, {"cp1252", "windows-1252"},
        {"x-cp1250", "windows-1250"}, {"cp1250", "windows-1250"}, {"x-cp1251", "windows-1251"},
        {"cp1251", "windows-1251"}, {"x-cp1253", "windows-1253"}, {"cp1253", "windows-1253"},
        {"x-cp1254", "windows-1254"}, {"cp1254", "windows-1254"}, {"x-cp1255", "windows-1255"},
        {"cp1255", "windows-1255"}, {"x-cp1256", "windows-1256"}, {"cp1256", "windows-1256"},
        {"x-cp1257", "windows-1257"}, {"cp1257", "windows-1257"}, {"x-cp1258", "windows-1258"},
        {"cp1258", "windows-1258"},
        {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb_2312", "GBK"},
        {"gb_2312-80", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"}, {"gb18030", "GB18030"},
        {"big5-hkscs", "Big5-HKSCS"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
        {"cseucpkdfmtjapanese", "EUC-JP"}, {"x-euc-jp", "EUC-JP"}, {"csiso2022jp", "ISO-2022-JP"},
        {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
        {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
        {"cseuckr", "windows-949"}, {"csksc56011987", "windows-949"}, {"euc-kr", "windows-949"},
        {"iso-ir-149", "windows-949"}, {"korean", "windows-949"}, {"ks_c_5601-1987", "windows-949"},
        {"ks_c_5601-1989", "windows-949"}, {"ksc5601", "windows-949"}, {"ksc_5601", "windows-949"},
        {"windows-949", "windows-949"},
        {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
        {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
        {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
        {"csiso2022kr", ""}, {"hz-gb-2312", ""}, {"iso-2022-cn", ""}, {"iso-2022-cn-ext", ""},
        {"iso-2022-kr", ""}, {"replacement", ""}, {"x-user-defined", ""},
    };
    // ISO 8859 spellings: isoNNNN-n, iso8859n, iso_8859-n.
    for (int n : {2, 3, 4, 5, 6, 7, 8, 10, 13, 14, 15, 16}) {
      // For n = 2 this adds iso8859-2, iso88592 and iso_8859-2. 11 is left out of the list because
      // its spellings map to windows-874 above.
      std::string cnv = fmt::format("ISO-8859-{}", n);
      for (auto f : {"iso8859-{}", "iso8859{}", "iso_8859-{}"}) m.emplace(fmt::format(fmt::runtime(f), n), cnv);
    }
    return m;
  }();
  return t;
}

// Opens the converter for a trial, since a known name does not prove that ICU has the data for it.
bool CanOpen(const std::string& name) {
  UErrorCode e = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name.c_str(), &e);
  if (U_FAILURE(e) || !c) return false;
  ucnv_close(c);
  return true;
}

std::string Iana(const std::string& name) {
  // An embedded NUL would end the C string early, and a longer label would then match by its first
  // part.
  if (name.empty() || name.find('\0') != std::string::npos) return {};
  UErrorCode e = U_ZERO_ERROR;
  // Resolves an alias by the IANA names ICU lists, giving the name of ICU's converter. An empty
  // result means that the alias is unknown or its converter cannot be opened.
  const char* c = ucnv_getCanonicalName(name.c_str(), "IANA", &e);
  if (U_FAILURE(e) || !c) return {};
  std::string s(c);
  return CanOpen(s) ? s : std::string();
}

}  // namespace

ReaderPtr NewBase64Reader(ReaderPtr src) { return std::make_shared<Base64Reader>(std::move(src)); }
ReaderPtr NewQuotedPrintableReader(ReaderPtr src) {
  return std::make_shared<QPReader>(std::make_shared<BufReader>(std::move(src)));
}

// Tries the fixed table, then the IANA names with the label as given, then the same with "cs" in
// front, and the WHATWG labels last, so an earlier source decides where two know a label. A name
// from the fixed table is returned without a trial opening; TextBodyReader reports it if opening
// fails.
Result<std::string> LookupCharset(std::string_view charset) {
  std::string lc = Lower(charset);
  if (auto it = CharsetTable().find(lc); it != CharsetTable().end()) return it->second;
  if (std::string c = Iana(std::string(charset)); !c.empty()) return c;
  if (std::string c = Iana("cs" + std::string(charset)); !c.empty()) return c;
  // WHATWG labels are matched after trimming ASCII white space, in lower case.
  std::string_view t = lc;
  while (!t.empty() && std::string_view(" \t\n\f\r").find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  while (!t.empty() && std::string_view(" \t\n\f\r").find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  auto it = WhatwgLabels().find(t);
  if (it == WhatwgLabels().end())
    return commerr::Fail(fmt::format("charset {}: invalid encoding name", Quote(charset)));
  // An empty entry is a known label without a decoder, so it is reported as unsupported and not as
  // an invalid name.
  if (it->second.empty() || !CanOpen(it->second))
    return commerr::Fail(fmt::format("charset {}: unsupported charset", Quote(charset)));
  return it->second;
}

// Builds the chain of decoder and converter. On failure the result holds the body as passed in,
// without a decoder around it, next to the error, so the caller can still use the raw bytes.
TextBody TextBodyReader(std::string_view transfer_encoding, std::string_view charset, ReaderPtr body) {
  ReaderPtr decoded;
  std::string te = Lower(transfer_encoding);
  // Case is ignored but blanks are not trimmed: "BASE64" is known, " base64" is an unhandled
  // encoding. An empty value means no encoding.
  if (te == "7bit" || te == "8bit" || te == "binary" || te.empty()) {
    decoded = body;
  } else if (te == "base64") {
    decoded = NewBase64Reader(body);
  } else if (te == "quoted-printable") {
    decoded = NewQuotedPrintableReader(body);
  } else {
    return {body, commerr::Trace(commerr::Errorf("unhandled encoding {}", Quote(transfer_encoding)))};
  }
  auto name = LookupCharset(charset);
  if (!name) return {body, commerr::Trace(name.error())};
  UErrorCode e = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name->c_str(), &e);
  if (U_FAILURE(e) || !cnv)
    return {body, commerr::Trace(commerr::Errorf("charset {}: unsupported charset", Quote(charset)))};
  ucnv_setToUCallBack(cnv, ToReplacement, nullptr, nullptr, nullptr, &e);
  // ICU calls return at once when they are given a failed status, so it has to be cleared before
  // the next one.
  e = U_ZERO_ERROR;
  UConverter* u8 = ucnv_open("UTF-8", &e);
  if (U_FAILURE(e) || !u8) {
    // No CharsetReader owns cnv yet, so it has to be closed here.
    ucnv_close(cnv);
    return {body, commerr::Trace(commerr::New("charset conversion: no UTF-8 converter"))};
  }
  // The reader takes over both converters. Text already labelled UTF-8 takes this way too, which
  // replaces its malformed sequences.
  return {std::make_shared<CharsetReader>(decoded, cnv, u8, AsciiAsIs(cnv)), Error{}};
}

}  // namespace orvo::rawmessage
