/*
 * Exercises the raw MIME entity code from end to end: reading a header and body from a string,
 * editing and decoding fields, parsing and formatting media types, walking multiparts and writing
 * entities back. Small helpers turn strings into readers and collect output, so that a case is an
 * input string and the exact bytes or error text expected. Body streams are consumed as they are
 * read, and the parts of a multipart share one source, so the tests read a part before they ask
 * for the next. The last test covers the nesting bound and calls the fuzz entry directly.
 */
#include "qaxlibs/rawmessage/rawmessage.h"

#include <gtest/gtest.h>

#include <regex>

// Defined outside this namespace, so it has to be declared here at global scope; HostileInput runs
// it as a plain function.
extern int orvo_fuzz_rawmessage(const uint8_t* data, size_t size);

namespace orvo::rawmessage {
namespace {

ReaderPtr Str(std::string s) { return std::make_shared<StringReader>(std::move(s)); }

// For input that has to parse: a failed EXPECT records the error but does not leave the function,
// and the dereference below needs a value.
RawEntity MustRead(std::string s) {
  auto e = Read(Str(std::move(s)));
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
  return std::move(*e);
}

std::string Written(const RawEntity& e) {
  StringSink out;
  auto st = e.WriteTo(out);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  return out.out;
}

// Drains the stream, so a second call on the same entity would find it at its end.
std::string Body(Reader& r) {
  auto b = ReadAll(r);
  EXPECT_TRUE(b.has_value());
  return b ? *b : std::string();
}

// Each part between dashes gets one capital and the rest in lower case, so "MIME-Version" becomes
// "Mime-Version". A blank or a byte above 0x7F is no token byte and leaves the whole name as
// written.
TEST(RawMessage, CanonicalKey) {
  struct { const char* in; const char* want; } cases[] = {
      {"content-type", "Content-Type"}, {"MIME-Version", "Mime-Version"}, {"Message-ID", "Message-Id"},
      {"x-a-b", "X-A-B"}, {"bad name", "bad name"}, {"x\xc3\xa9", "x\xc3\xa9"},
  };
  for (auto& c : cases) EXPECT_EQ(CanonicalKey(c.in), c.want) << c.in;
}

TEST(RawMessage, ReadHeaderFieldsAndErrors) {
  // LF-only lines, folding, 8-bit value, duplicate fields, a very long line.
  std::string longv(200000, 'x');
  // "To" and "to" must land under one key, and the 200000-byte value shows that no line buffer
  // cuts a field short.
  std::string msg = "Subject: one\n two  \n\tthree\nTo: a@b\nX-8: caf\xc3\xa9\nto: c@d\nX-Long: " + longv +
                    "\n: skipped\n\nbody\n";
  auto e = MustRead(msg);
  EXPECT_EQ(e.header.Get("SUBJECT"), "one two three");
  // The raw form keeps the blanks at line ends and the tab of the fold; just the LF line ends
  // become CRLF. The value above drops both.
  EXPECT_EQ(*e.header.Raw("subject"), "Subject: one\r\n two  \r\n\tthree\r\n");
  EXPECT_EQ(e.header.Values("To"), (std::vector<std::string>{"a@b", "c@d"}));
  EXPECT_EQ(e.header.Get("X-8"), "caf\xc3\xa9");
  EXPECT_EQ(e.header.Get("X-Long"), longv);
  // Subject, To, X-8, to and X-Long.
  EXPECT_EQ(e.header.Len(), 5u);  // the empty name is skipped
  EXPECT_EQ(Body(*e.body), "body\n");
  EXPECT_EQ(e.media_type, "text/plain");

  // The first line is checked for a leading blank, since it has no field to continue. A line
  // without a colon is reported after unfolding, so the error holds "continued" too.
  struct { std::string in, err; } bad[] = {
      {" lead: x\n\n", "message: malformed MIME header initial line:  lead: x"},
      {"A: b\nno colon here\n continued\n\n", "message: malformed MIME header line: no colon here continued"},
      {"Bad Key: v\n\n", "message: malformed MIME header key: Bad Key"},
      {"K\xc3\xa9y: v\n\n", "message: malformed MIME header key: K\xc3\xa9y"},
  };
  for (auto& c : bad) {
    auto r = Read(Str(c.in));
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), c.err);
  }

  // No empty line: all header, empty body; an empty stream is an empty entity.
  auto h = MustRead("A: b\r\nC: d");
  EXPECT_EQ(h.header.Get("C"), "d");
  EXPECT_EQ(Body(*h.body), "");
  EXPECT_EQ(MustRead("").header.Len(), 0u);

  // Bounded field count.
  std::string many;
  // The loop runs to kMaxHeaderFields inclusive and so makes 10001 fields, one above the bound.
  for (size_t i = 0; i <= kMaxHeaderFields; ++i) many += "X: y\n";
  EXPECT_FALSE(Read(Str(many + "\n")).has_value());
}

TEST(RawMessage, HeaderEditing) {
  auto e = MustRead("A: 1\r\nB: 2\r\nA: 3\r\n\r\n");
  // The header's index holds iterators into its own field list, so a copy needs an index built on
  // the copied list. The edits below would otherwise reach the entity's header, which must still
  // have both A fields at the end.
  Header h = e.header.Copy();
  h.Add("c", "new");
  h.AddRaw("D :  raw\r\n folded\r\n");
  EXPECT_EQ(h.Get("d"), "raw folded");
  EXPECT_EQ(*h.Raw("D"), "D :  raw\r\n folded\r\n");
  EXPECT_EQ(*h.Raw("C"), "C: new\r\n");
  // Set removes both A fields and puts the new one in front. The order before it is D, C, A, B, A,
  // as each added field goes first; after it, A, D, C, B.
  h.Set("a", "x");
  std::vector<std::string> order;
  for (auto f = h.Fields(); f.Next();) order.push_back(f.Key() + "=" + f.Value());
  EXPECT_EQ(order, (std::vector<std::string>{"A=x", "D=raw folded", "C=new", "B=2"}));
  EXPECT_EQ(e.header.Values("A").size(), 2u) << "copy is independent";

  // Deleting through an iterator keeps the index right.
  auto it = e.header.FieldsByKey("a");
  EXPECT_EQ(it.Len(), 2u);
  ASSERT_TRUE(it.Next());
  // Deleting the current field must not upset the walk: the next call to Next goes on to the
  // second A, and the header's index then gives "3" as the first value.
  it.Del();
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Value(), "3");
  EXPECT_FALSE(it.Next());
  EXPECT_EQ(e.header.Get("A"), "3");
  EXPECT_EQ(e.header.Len(), 2u);
  e.header.Del("A");
  EXPECT_FALSE(e.header.Has("a"));
  EXPECT_EQ(e.header.Map().size(), 1u);
}

TEST(RawMessage, FieldTextDecoding) {
  auto e = MustRead(
      "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n"
      "X-K: =?koi8-r?B?8NLJ18XU?=\r\n\r\n");
  // Text on the header returns the value as it stands; decoding of encoded words happens in Text
  // of the field iterator, checked next.
  EXPECT_EQ(e.header.Text("Subject"), "=?UTF-8?B?0J/RgNC40LLQtdGC?=");
  auto f = e.header.FieldsByKey("subject");
  ASSERT_TRUE(f.Next());
  auto [t, err] = f.Text();
  EXPECT_FALSE(err);
  EXPECT_EQ(t, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
  auto k = e.header.FieldsByKey("x-k");
  ASSERT_TRUE(k.Next());
  auto [kt, kerr] = k.Text();
  // koi8-r is not among the charsets the field decoder takes, so the value comes back unchanged
  // together with an error.
  EXPECT_TRUE(kerr);
  EXPECT_EQ(kt, "=?koi8-r?B?8NLJ18XU?=");
}

TEST(RawMessage, ContentTypeParsing) {
  // On failure the type is the whole field value and the parameters are empty. Numbered pieces are
  // joined in order without a separator: "a b" and "c.txt" give "a bc.txt". A piece whose name
  // ends in an asterisk is percent-decoded, so %41, %42 and a plain C give "ABC". Names are
  // compared without case, which makes "a=1; A=2" a duplicate and an error.
  struct { const char* value; const char* type; Params params; bool err; } cases[] = {
      {"TEXT/HTML; Charset=\"UTF-8\"", "text/html", {{"charset", "UTF-8"}}, false},
      {"multipart/mixed; boundary=abc;", "multipart/mixed", {{"boundary", "abc"}}, false},
      {"application/x; name*0=\"a b\"; name*1=c.txt", "application/x", {{"name", "a bc.txt"}}, false},
      {"application/x; name*=utf-8''%E2%82%AC.txt", "application/x", {{"name", "\xe2\x82\xac.txt"}}, false},
      {"application/x; name*0*=UTF-8''%41; name*1*=%42; name*2=C", "application/x", {{"name", "ABC"}}, false},
      {"text; a=\"q\\\"uote\"", "text", {{"a", "q\"uote"}}, false},
      {"text/plain; a=1; A=2", "text/plain; a=1; A=2", {}, true},
      {"text/plain; name=caf\xc3\xa9", "text/plain; name=caf\xc3\xa9", {}, true},
      {"text/; x=1", "text/; x=1", {}, true},
      {"text/plain; a=\"open", "text/plain; a=\"open", {}, true},
  };
  for (auto& c : cases) {
    Header h;
    h.Add("Content-Type", c.value);
    auto t = h.ContentType();
    EXPECT_EQ(t.type, c.type) << c.value;
    EXPECT_EQ(t.params, c.params) << c.value;
    EXPECT_EQ(bool(t.err), c.err) << c.value;
    auto e = RawNew(h, Str(""));
    // RawNew takes over the type even when parsing failed, so media_type can be a whole malformed
    // value.
    EXPECT_EQ(e.media_type, c.type);
  }
  Header none;
  auto t = none.ContentType();
  // A missing Content-Type means text/plain without an error, while a missing Content-Disposition
  // is an error, as there is no default for it.
  EXPECT_EQ(t.type, "text/plain");
  EXPECT_FALSE(t.err);
  EXPECT_TRUE(none.ContentDisposition().err);
  none.SetContentDisposition("Attachment", {{"filename", "r\xc3\xa9sum\xc3\xa9 1.pdf"}});
  // A value with non-ASCII bytes is written in the percent-encoded form, where the blank becomes
  // %20 as well. Reading it back must give the same bytes.
  EXPECT_EQ(none.Get("Content-Disposition"), "attachment; filename*=utf-8''r%C3%A9sum%C3%A9%201.pdf");
  auto d = none.ContentDisposition();
  EXPECT_EQ(d.params.at("filename"), "r\xc3\xa9sum\xc3\xa9 1.pdf");
  none.SetContentType("text/plain", {{"charset", "utf-8"}, {"name", "a \"b\".txt"}});
  // Parameters come out in the sorted order of the map, so charset is before name. Quotes are
  // added just where the value is no token.
  EXPECT_EQ(none.Get("Content-Type"), "text/plain; charset=utf-8; name=\"a \\\"b\\\".txt\"");
}

TEST(RawMessage, FormatFieldFolding) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
  words.pop_back();
  auto f = FormatField("Subject", words);
  ASSERT_TRUE(f.has_value());
  size_t start = 0;
  std::string unfolded;
  // Takes the folded field apart at each CRLF and joins the pieces again. Breaks fall before
  // blanks already in the text, so nothing but the CRLFs may differ.
  for (size_t p; (p = f->find("\r\n", start)) != std::string::npos; start = p + 2) {
    std::string line = f->substr(start, p - start);
    EXPECT_LE(line.size(), 76u) << line;
    unfolded += line;
  }
  EXPECT_EQ(unfolded, "Subject: " + words) << "folding inserts CRLF only";

  std::string solid(2500, 'a');
  auto g = FormatField("X", solid);
  ASSERT_TRUE(g.has_value());
  // Text without a blank is cut by force, and here the blank after each CRLF is an addition. "X: "
  // plus 994 bytes makes 997, and so does a blank plus 996; the last 510 bytes start at 994 + 996
  // = 1990.
  EXPECT_EQ(*g, "X: " + solid.substr(0, 994) + "\r\n " + solid.substr(994, 996) + "\r\n " + solid.substr(1990) + "\r\n");
  EXPECT_EQ(*FormatField("E", ""), "E: \r\n");

  // The offsets count from 0: the colon is at 3 in "Bad:Name", the CR at 1 in the value.
  struct { const char* name; std::string value; const char* err; } bad[] = {
      {"Bad:Name", "v", "field name contains incorrect symbols (\\x3a at 3)"},
      {"Ok", "a\r\nb", "field value contains \\r\\n (at 1)"},
  };
  for (auto& c : bad) {
    auto r = FormatField(c.name, c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), c.err);
  }
  Header h;
  // Add takes the bad name without complaint; the error appears when the header is written. It is
  // field #2 because Mime-Version is written ahead of it.
  h.Add("Bad Name", "v");
  StringSink out;
  auto e = RawNew(h, Str(""));
  auto st = e.WriteTo(out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(commerr::UnTrace(st.error()).Text(),
            "failed to write header field #2 (\"Bad Name\"): field name contains incorrect symbols (\\x20 at 3)");
}

TEST(RawMessage, WriteBack) {
  // Header lines are written with CRLF while the body goes through byte for byte, LF included.
  // However many MIME-Version fields came in, one goes out, in front.
  struct { const char* name; std::string in, want; } cases[] = {
      {"LF header gets CRLF and Mime-Version first", "Subject: hi\nX-A:  b \n folded\n\nbody\nline\n",
       "Mime-Version: 1.0\r\nSubject: hi\r\nX-A:  b \r\n folded\r\n\r\nbody\nline\n"},
      {"duplicate MIME-Version", "MIME-Version: 1.0\r\nA: b\r\nmime-version: 1.0 (x)\r\n\r\nB",
       "Mime-Version: 1.0\r\nA: b\r\n\r\nB"},
      {"multipart drops transfer encoding, keeps body",
       "Content-Type: multipart/mixed; boundary=zz\r\nContent-Transfer-Encoding: 7bit\r\n\r\n--zz\r\n\r\nx\r\n--zz--\r\n",
       "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\n\r\nx\r\n--zz--\r\n"},
      {"unparsable multipart type is kept", "Content-Type: multipart/mixed; =x\r\n\r\nB",
       "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; =x\r\n\r\nB"},
  };
  for (auto& c : cases) {
    auto e = MustRead(c.in);
    EXPECT_EQ(Written(e), c.want) << c.name;
    // Writing adds Mime-Version to the output but must leave the entity's own header alone.
    EXPECT_FALSE(e.header.Has("Mime-Version") && c.in.find("MIME") == std::string::npos) << "entity unchanged";
  }

  auto e = MustRead("Content-Type: multipart/mixed\r\nA: b\r\n\r\nraw body");
  std::string out = Written(e);
  std::smatch m;
  // Without a boundary a random-looking one of 60 hex digits is made, and the rewritten
  // Content-Type moves ahead of Mime-Version. Unfolded, the line would have 30 + 10 + 60 = 100
  // bytes, so it is folded before the parameter.
  ASSERT_TRUE(std::regex_match(out, m, std::regex(
      "Content-Type: multipart/mixed;\r\n boundary=([0-9a-f]{60})\r\nMime-Version: 1.0\r\nA: b\r\n\r\nraw body")))
      << out;
  EXPECT_EQ(e.header.Get("Content-Type"), "multipart/mixed") << "entity unchanged";

  Header h;
  h.Add("Content-Type", "multipart/alternative; boundary=\"b1\"");
  StringSink sink;
  // The header goes out during this call, so it has to be complete by now; later writes go
  // straight to the sink as body. An existing boundary is kept together with its quotes.
  auto w = CreateWriter(sink, h);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Boundary(), "b1");
  ASSERT_TRUE(w->Write("--b1--\r\n").has_value());
  EXPECT_EQ(sink.out, "Mime-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n--b1--\r\n");
}

// Walks an entity tree into one line per leaf: path, type, body.
void Tree(RawEntity& e, const std::string& path, std::vector<std::string>* out) {
  // A part's subtree is walked before the next NextPart, since both read from the same source.
  // Path ".2.1" is the first part inside the second one. An error other than the end is recorded
  // under the path of the multipart, not of a part.
  if (auto mr = e.MultipartReader()) {
    for (int i = 1;; ++i) {
      auto p = mr->NextPart();
      if (!p) {
        if (!IsEOF(p.error())) out->push_back(path + " error: " + commerr::UnTrace(p.error()).Text());
        return;
      }
      Tree(*p, path + "." + std::to_string(i), out);
    }
  }
  if (e.media_type == "message/rfc822") {
    // An enclosed message is read as an entity of its own. Passing depth + 1 keeps the nesting
    // count running through it instead of starting again at 0.
    auto inner = Read(e.body, e.depth + 1);
    ASSERT_TRUE(inner.has_value());
    Tree(*inner, path + ".m", out);
    return;
  }
  auto b = ReadAll(*e.body);
  out->push_back(path + " " + e.media_type + " " + (b ? *b : "error: " + b.error().Text()));
}

TEST(RawMessage, MultipartCorpus) {
  // The line end before a delimiter belongs to the delimiter, so "first\r\nline" has none at its
  // end. "--bc" and "--b-x" start like the boundary but are text, and a final "--b--" counts
  // without a line end. A missing closing delimiter shows up twice: in the body of the open part,
  // then in NextPart. A missing boundary still gives a reader, which fails at its first part.
  struct { const char* name; std::string in; std::vector<std::string> want; } cases[] = {
      {"nested with preamble, epilogue and rfc822",
       "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
       "preamble\r\n--outer\r\nContent-Type: text/plain\r\n\r\nfirst\r\nline\r\n"
       "--outer\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
       "--in\r\n\r\nalt1\r\n--in\r\nContent-Type: text/html\r\n\r\n<b>2</b>\r\n--in--\r\n"
       "\r\n--outer\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n"
       "--outer--\r\nepilogue\r\n",
       {".1 text/plain first\r\nline", ".2.1 text/plain alt1", ".2.2 text/html <b>2</b>",
        ".3.m text/plain inner body"}},
      {"bare LF lines", "Content-Type: multipart/mixed; boundary=b\n\n--b\nA: 1\n\none\n--b\n\ntwo\n--b--\n",
       {".1 text/plain one", ".2 text/plain two"}},
      {"boundary-like text inside a part", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--bc\r\n--b-x\r\n--b--",
       {".1 text/plain x\r\n--bc\r\n--b-x"}},
      {"missing closing delimiter", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nA: 1\r\n\r\npartial",
       {".1 text/plain error: unexpected EOF", " error: multipart: NextPart: EOF"}},
      {"missing boundary parameter", "Content-Type: multipart/mixed\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n",
       {" error: multipart: boundary is empty"}},
      {"bad part header", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nbad header\r\n\r\n--b--\r\n",
       {" error: message: malformed MIME header line: bad header"}},
      {"junk on a delimiter line", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b  junk\r\n\r\ny\r\n--b--\r\n",
       {".1 text/plain x", " error: multipart: expecting a new Part; got line \"--b  junk\\r\\n\""}},
  };
  for (auto& c : cases) {
    auto e = MustRead(c.in);
    std::vector<std::string> got;
    Tree(e, "", &got);
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(MustRead("Content-Type: text/plain\r\n\r\nx").MultipartReader(), nullptr);

  // A part that is skipped unread does not disturb the next one.
  auto e = MustRead(cases[0].in);
  auto mr = e.MultipartReader();
  ASSERT_TRUE(mr->NextPart().has_value());
  // The first part was not read, so this call has to skip the rest of its body up to the next
  // delimiter.
  auto second = mr->NextPart();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->media_type, "multipart/alternative");
}

TEST(RawMessage, HostileInput) {
  // Deep nesting stops at the bound instead of exhausting the stack.
  std::string deep;
  // Opens 150 levels, each the first part of the one above, and closes none.
  for (int i = 0; i < 150; ++i) deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                                        std::to_string(i) + "\r\n";
  auto e = MustRead(deep);
  int depth = 0;
  std::string err;
  std::function<void(RawEntity&)> walk = [&](RawEntity& x) {
    auto mr = x.MultipartReader();
    if (!mr) return;
    auto p = mr->NextPart();
    if (!p) {
      err = commerr::UnTrace(p.error()).Text();
      return;
    }
    // Counts parts that were opened. With kMaxDepth at 100, a hundred calls succeed and the next
    // one gives the error.
    ++depth;
    walk(*p);
  };
  walk(e);
  EXPECT_EQ(depth, kMaxDepth);
  EXPECT_EQ(err, "multipart: nesting too deep");

  // The fuzz entry accepts the corpus and odd inputs.
  for (std::string s : {std::string(""), std::string("\r\n"), deep, std::string("A: b\r\r\n\r\n"),
                        std::string("Content-Type: multipart/x\r\n\r\n--\r\n"),
                        std::string("Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: base64\r\n\r\n8NLJ18XU")})
    EXPECT_EQ(orvo_fuzz_rawmessage(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
}

}  // namespace
}  // namespace orvo::rawmessage
