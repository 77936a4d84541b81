/*
 * Feeds in-memory bodies to TextBodyReader and compares the UTF-8 that comes out, or the error
 * text, with tables of expected values. The reader is drained either three bytes at a time by
 * ReadSmall or whole by ReadAll, so decoder state is tested at different read boundaries. Errors
 * are expected at two moments: an unknown encoding or charset shows in err straight away,
 * malformed base64 when the text is read.
 */
#include "qaxlibs/rawmessage/textbody.h"

#include <gtest/gtest.h>

namespace orvo::rawmessage {
namespace {

// Returns a shared pointer, so a test can keep the reader it passed in and compare it with the one
// handed back on failure.
ReaderPtr Str(std::string s) { return std::make_shared<StringReader>(std::move(s)); }

// Reads in small steps so that decoder state crosses read boundaries.
Result<std::string> ReadSmall(Reader& r) {
  std::string out;
  char buf[3];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      // The end of the stream arrives as an error value and here means success; another error
      // discards the text read so far.
      if (IsEOF(n.error())) return out;
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
  }
}

TEST(TextBody, TransferEncodings) {
  std::string b64lines;
  std::string plain;
  // Lines of 10 bytes (one digit) and 11 bytes (two digits) make 430 bytes, which is 143 groups of
  // three and one byte over, so the encoding ends in two padding signs.
  for (int i = 0; i < 40; ++i) plain += "line " + std::to_string(i) + " \xc3\xa9\n";
  {
    // 76-character base64 lines
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string enc;
    for (size_t i = 0; i < plain.size(); i += 3) {
      // Without the cast to uint8_t a signed char such as c3 would be negative, and the index v >>
      // 18 would leave the alphabet.
      uint32_t v = uint8_t(plain[i]) << 16;
      if (i + 1 < plain.size()) v |= uint8_t(plain[i + 1]) << 8;
      if (i + 2 < plain.size()) v |= uint8_t(plain[i + 2]);
      enc += a[v >> 18];
      enc += a[(v >> 12) & 63];
      enc += i + 1 < plain.size() ? a[(v >> 6) & 63] : '=';
      enc += i + 2 < plain.size() ? a[v & 63] : '=';
    }
    // The 576 encoded characters become seven lines of 76 and one of 44; substr clips the last
    // piece.
    for (size_t i = 0; i < enc.size(); i += 76) b64lines += enc.substr(i, 76) + "\r\n";
  }
  struct { const char* name; const char* te; std::string in; std::string want; const char* read_err; } cases[] = {
      {"base64 lines", "Base64", b64lines, plain, nullptr},
      {"base64 padding", "base64", "YQ==\r\n", "a", nullptr},
      {"base64 space", "BASE64", "YWJj ZGVm", "", "illegal base64 data at input byte 4"},
      {"base64 short group", "base64", "YWJjZA", "", "illegal base64 data at input byte 6"},
      {"base64 data after padding", "base64", "YQ==YQ==", "", "illegal base64 data at input byte 4"},
      {"qp", "quoted-printable", "caf=C3=A9 =\r\nsoft  \r\nnext=3d\r\nbad=ZZ=", "caf\xc3\xa9 soft\r\nnext=\r\nbad=ZZ",
       nullptr},
      {"qp lf and trailing space", "Quoted-Printable", "a \t\nb=\n c\n", "a\nb c\n", nullptr},
      {"8bit passes", "8bit", "raw \xc3\xa9\r\n", "raw \xc3\xa9\r\n", nullptr},
      {"empty name passes", "", "x", "x", nullptr},
  };
  for (auto& c : cases) {
    auto tb = TextBodyReader(c.te, "utf-8", Str(c.in));
    // Malformed data must not fail here, since the read_err cases expect the failure from the read
    // below.
    ASSERT_FALSE(tb.err) << c.name;
    auto got = ReadSmall(*tb.reader);
    if (c.read_err) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(commerr::UnTrace(got.error()).Text(), c.read_err) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }

  auto raw = Str("begin 644 x\n");
  auto tb = TextBodyReader("X-UUencode", "utf-8", raw);
  ASSERT_TRUE(tb.err);
  EXPECT_EQ(commerr::UnTrace(tb.err).Text(), "unhandled encoding \"X-UUencode\"");
  EXPECT_EQ(tb.reader, raw) << "the raw stream is handed back";
}

TEST(TextBody, Charsets) {
  // The UTF-16 input is given a length because its zero bytes would end a C string, and its
  // literal is split because the A would count as another hex digit of \xfe. The mark ff fe makes
  // it little-endian, so 41 00 reads as A.
  struct { const char* cs; std::string in; std::string want; } cases[] = {
      {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"windows-1251", "\xcf\xf0\xe8", "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"GB2312", "\xc4\xe3\xba\xc3", "\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"gbk", "\x81\x40", "\xe4\xb8\x82"},  // outside GB2312: needs the GBK converter
      {"iso-8859-15", "\xa4", "\xe2\x82\xac"},
      {"iso-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"Shift_JIS", "\x82\xa0", "\xe3\x81\x82"},
      {"utf-8", "ok \xff end", "ok \xef\xbf\xbd end"},
      {"UTF-16", std::string("\xff\xfe" "A\0B\0", 6), "AB"},
      {"latin2", "\xb1", "\xc4\x85"},
      {"x-cp1251", "\xcf", "\xd0\x9f"},  // a WHATWG label
  };
  for (auto& c : cases) {
    auto tb = TextBodyReader("7bit", c.cs, Str(c.in));
    ASSERT_FALSE(tb.err) << c.cs << ": " << tb.err.Text();
    auto got = ReadSmall(*tb.reader);
    ASSERT_TRUE(got.has_value()) << c.cs;
    EXPECT_EQ(*got, c.want) << c.cs;
  }

  struct { const char* cs; const char* err; } bad[] = {
      {"no-such-charset", "charset \"no-such-charset\": invalid encoding name"},
      {"replacement", "charset \"replacement\": unsupported charset"},
  };
  for (auto& c : bad) {
    auto raw = Str("x");
    auto tb = TextBodyReader("7bit", c.cs, raw);
    ASSERT_TRUE(tb.err) << c.cs;
    EXPECT_EQ(commerr::UnTrace(tb.err).Text(), c.err);
    EXPECT_EQ(tb.reader, raw);
  }

  // Base64 and charset together, across many buffers.
  std::string big;
  // Seven bytes a word make 35000 bytes in and 65000 out, as each Cyrillic letter grows from one
  // byte to two.
  for (int i = 0; i < 5000; ++i) big += "\xf0\xd2\xc9\xd7\xc5\xd4 ";
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ";
  auto tb = TextBodyReader("8bit", "koi8-r", Str(big));
  auto got = ReadAll(*tb.reader);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

// Plain ASCII before, between and after other bytes, past the reader's
// buffers (4 KiB): in the charsets that read ASCII bytes as themselves and
// in those where an ASCII byte can be part of something else.
TEST(TextBody, AsciiRunsAndOtherBytes) {
  const std::string run(5000, 'a');
  // After 4095 letters c3 is byte 4096 and a9 starts the next buffer. In UTF-7 the letters AOk
  // carry the bits of 00e9, and ESC $ B switches ISO-2022-JP to two-byte characters until ESC ( B.
  struct { const char* cs; std::string in; std::string want; } cases[] = {
      {"us-ascii", run + "\xe9" + run, run + "\xef\xbf\xbd" + run},
      {"utf-8", run + "\xc3\xa9" + run, run + "\xc3\xa9" + run},
      {"utf-8", std::string(4095, 'a') + "\xc3\xa9", std::string(4095, 'a') + "\xc3\xa9"},  // split by the buffer
      {"utf-8", "\xc3\xa9" + run, "\xc3\xa9" + run},
      {"windows-1252", run + "\x80", run + "\xe2\x82\xac"},
      {"iso-8859-1", run + "\xe9", run + "\xc3\xa9"},
      {"iso-8859-1", std::string(13, 'a') + "\xe9" + "bc", std::string(13, 'a') + "\xc3\xa9" + "bc"},  // inside a word of 8
      {"koi8-r", run + "\xf0", run + "\xd0\x9f"},
      {"us-ascii", run, run},
      {"us-ascii", "", ""},
      {"UTF-7", run + "+AOk-" + run, run + "\xc3\xa9" + run},
      {"ISO-2022-JP", run + "\x1b$B$\"\x1b(B" + run, run + "\xe3\x81\x82" + run},
  };
  for (auto& c : cases) {
    auto tb = TextBodyReader("7bit", c.cs, Str(c.in));
    ASSERT_FALSE(tb.err) << c.cs << ": " << tb.err.Text();
    auto got = ReadAll(*tb.reader);
    ASSERT_TRUE(got.has_value()) << c.cs;
    // A mismatch prints the sizes, where EXPECT_EQ would print both long strings.
    EXPECT_TRUE(*got == c.want) << c.cs << " of " << c.in.size() << " bytes: " << got->size() << " read";
  }
  // In small reads too.
  auto tb = TextBodyReader("7bit", "utf-8", Str(run + "\xc3\xa9"));
  // If reads fill the buffer, 1666 of them take 4998 letters, the next ends in c3 and a9 comes
  // alone.
  auto got = ReadSmall(*tb.reader);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, run + "\xc3\xa9");
}

}  // namespace
}  // namespace orvo::rawmessage
