// The raw XML tree, its writer and its reader over libxml2's SAX interface.
#include "davcore/internal/xml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "qaxlibs/helpers/utf8/utf8.h"

namespace orvo::davcore::internal {

namespace {

// Per the XML namespaces standard this URI is bound to the prefix "xml" from the start and may not
// be a default namespace, so PrefixFor and StartElement both treat it apart.
constexpr char kXMLSpace[] = "http://www.w3.org/XML/1998/namespace";

// These are the XML 1.0 character ranges. Surrogates, U+FFFE, U+FFFF and control characters other
// than tab, line feed and carriage return fall outside, and not even a character reference may
// name them, so the callers replace them.
bool XMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Appends s with what XML cannot carry (invalid UTF-8, characters outside
// the XML range) replaced by U+FFFD, nothing escaped: comment bodies, where
// references are not recognised.
void AppendXMLChars(std::string& out, std::string_view s) {
  while (!s.empty()) {
    auto r = helpers::utf8::DecodeRune(s);
    if (r.size == 0 || !XMLChar(r.cp)) {
      helpers::utf8::AppendRune(out, helpers::utf8::kReplacement);
      // A size of 0 means nothing could be decoded. Dropping one byte still lets the loop advance
      // and pick up again at the next valid character.
      s.remove_prefix(r.size == 0 ? 1 : r.size);
      continue;
    }
    out += s.substr(0, r.size);
    s.remove_prefix(r.size);
  }
}

// Escapes s as character data (inAttr: inside a double-quoted attribute value).
void AppendEscaped(std::string& out, std::string_view s, bool inAttr) {
  while (!s.empty()) {
    // A run of printable ASCII that needs no reference goes out at once (in
    // character data also line feeds, tabs and double quotes).
    size_t plain = 0;
    // For "ab<c" the scan stops at 2, "ab" is appended whole, and the next pass starts at "<" with
    // plain == 0, which sends it to the decoding below.
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      if (c >= 0x20 && c < 0x7F) {
        if (c == '&' || c == '<' || c == '>' || (inAttr && c == '"')) break;
      } else if (inAttr || (c != '\n' && c != '\t')) {
        // Non-ASCII bytes, DEL and carriage returns end the run as well. They need decoding, a
        // check against XMLChar or a reference.
        break;
      }
      ++plain;
    }
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    auto r = helpers::utf8::DecodeRune(s);
    if (r.size == 0) {
      helpers::utf8::AppendRune(out, helpers::utf8::kReplacement);
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    // Inside this switch, continue goes on with the outer while loop, while break falls through to
    // the XMLChar check below.
    switch (r.cp) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      // A bare ">" is mostly legal in text, but "]]>" is not; escaping each one rules that
      // sequence out.
      case '>': out += "&gt;"; continue;
      // A parser turns a literal carriage return into a line feed, so only a reference brings it
      // back unchanged.
      case '\r': out += "&#xD;"; continue;
      case '"':
        out += inAttr ? "&quot;" : "\"";
        continue;
      case '\n':
        // Attribute value normalisation turns a literal line feed or tab into a space. Inside
        // attributes both therefore go out as references; in character data they survive as they
        // are.
        out += inAttr ? "&#xA;" : "\n";
        continue;
      case '\t':
        out += inAttr ? "&#x9;" : "\t";
        continue;
      default: break;
    }
    if (XMLChar(r.cp))
      out += raw;
    else
      helpers::utf8::AppendRune(out, helpers::utf8::kReplacement);
  }
}

}  // namespace

// Doubled braces are literal ones in a format string: Space "DAV:" and Local "prop" give "{DAV:
// prop}".
std::string XMLName::String() const { return fmt::format("{{{} {}}}", Space, Local); }

RawXMLValue RawXMLValue::CharData(std::string s) {
  RawXMLValue v;
  v.kind = XMLTokenKind::CharData;
  v.text = std::move(s);
  return v;
}

RawXMLValue RawXMLValue::Comment(std::string s) {
  RawXMLValue v;
  v.kind = XMLTokenKind::Comment;
  v.text = std::move(s);
  return v;
}

RawXMLValue RawXMLValue::ProcInst(std::string target, std::string data) {
  RawXMLValue v;
  v.kind = XMLTokenKind::ProcInst;
  v.name.Local = std::move(target);
  v.text = std::move(data);
  return v;
}

// The kind is left at its default, StartElement, which is what makes the result an element.
RawXMLValue NewRawXMLElement(XMLName name, std::vector<XMLAttr> attrs, std::vector<RawXMLValue> children) {
  RawXMLValue v;
  v.name = std::move(name);
  v.attrs = std::move(attrs);
  v.children = std::move(children);
  return v;
}

// The pointer refers into this node's attrs, so it is valid only until that vector changes or the
// node goes away. The other lookups below hand out pointers on the same terms.
const std::string* RawXMLValue::Attr(std::string_view local) const {
  for (const auto& a : attrs)
    if (a.Name.Local == local) return &a.Value;
  return nullptr;
}

const std::string* RawXMLValue::Attr(const XMLName& n) const {
  for (const auto& a : attrs)
    if (a.Name == n) return &a.Value;
  return nullptr;
}

std::string RawXMLValue::CharDataText() const {
  std::string out;
  for (const auto& c : children)
    if (!c.marshal && c.kind == XMLTokenKind::CharData) out += c.text;
  return out;
}

const RawXMLValue* RawXMLValue::Child(const XMLName& n) const {
  for (const auto& c : children)
    if (c.IsElement() && c.name == n) return &c;
  return nullptr;
}

std::vector<const RawXMLValue*> RawXMLValue::ChildElements() const {
  std::vector<const RawXMLValue*> out;
  for (const auto& c : children)
    if (c.IsElement()) out.push_back(&c);
  return out;
}

bool RawXMLValue::operator==(const RawXMLValue& o) const {
  // The shared pointers are compared, not the records: two values encoded separately from equal
  // records differ, a copy of one value equals it, and a marshal-only value never equals a tree
  // node.
  if (marshal || o.marshal) return marshal == o.marshal;
  // Vectors compare in order, so the same attributes in another order, or the same text split into
  // two nodes, make two trees unequal.
  return kind == o.kind && name == o.name && attrs == o.attrs && text == o.text && children == o.children;
}

void RawXMLValue::WriteXML(XMLWriter& w) const {
  if (marshal) {
    marshal->WriteXML(w);
    return;
  }
  switch (kind) {
    case XMLTokenKind::StartElement:
      w.StartElement(name, attrs);
      // Children are written while this element is open, so they inherit its default namespace and
      // the prefixes declared on it.
      for (const auto& c : children) c.WriteXML(w);
      w.EndElement();
      break;
    case XMLTokenKind::CharData: w.CharData(text); break;
    case XMLTokenKind::Comment: w.Comment(text); break;
    case XMLTokenKind::ProcInst: w.ProcInst(name.Local, text); break;
  }
}

orvo::Status xmldetail::MarshalOnlyDecodeError() {
  return std::unexpected(commerr::New("webdav: called RawXMLValue.TokenReader on a marshal-only XML value"));
}

std::string XMLString(const RawXMLValue& v) {
  std::string out;
  XMLWriter w(out);
  v.WriteXML(w);
  return out;
}

// ---- writer ----

const std::string& XMLWriter::CurrentSpace() const {
  // The function returns a reference, so the top level needs an empty string that outlives the
  // call.
  static const std::string none;
  return open_.empty() ? none : open_.back().defaultSpace;
}

// Returns a prefix already in scope for the namespace, or makes one and appends its declaration to
// decls. Two attributes of "urn:x" on one tag thus share ns1 and a single xmlns:ns1="urn:x", since
// the second finds the entry the first one added.
std::string XMLWriter::PrefixFor(const std::string& space, std::string& decls) {
  if (space == kXMLSpace) return "xml";
  for (auto it = prefixes_.rbegin(); it != prefixes_.rend(); ++it)
    if (it->second == space) return it->first;
  // The counter is not reset when prefixes go out of scope, so a generated prefix never redefines
  // an earlier one.
  std::string p = fmt::format("ns{}", ++nextPrefix_);
  prefixes_.emplace_back(p, space);
  decls += " xmlns:" + p + "=\"";
  AppendEscaped(decls, space, true);
  decls += '"';
  return p;
}

void XMLWriter::StartElement(const XMLName& name, const std::vector<XMLAttr>& attrs) {
  // This refers into open_, so it must not be used after the push_back at the end, which may move
  // the entries.
  const std::string& cur = CurrentSpace();
  // The prefix count is taken before the attributes are written. EndElement cuts the list back to
  // it, which drops exactly the prefixes declared from this tag on.
  Open o{name, name.Space, prefixes_.size()};
  out_ += '<';
  if (name.Space == kXMLSpace) {
    // No default namespace may be bound to the XML namespace: its element
    // takes the predeclared prefix and leaves the default as it is.
    o.name.Local = "xml:" + name.Local;
    // For such an element CurrentSpace gives the surrounding default rather than the XML
    // namespace, so that children compare against what is really in scope.
    o.defaultSpace = cur;
    out_ += o.name.Local;
  } else {
    out_ += name.Local;
    // A DAV: child of a DAV: element repeats nothing. A child without a namespace under it gets
    // xmlns="", which cancels the inherited default.
    if (name.Space != cur) {
      out_ += " xmlns=\"";
      AppendEscaped(out_, name.Space, true);
      out_ += '"';
    }
  }
  if (!attrs.empty()) {
    // Writing an attribute can call for a new declaration, so declarations and attributes are
    // gathered apart and joined once the loop is done.
    std::string decls;
    std::string rest;
    for (const auto& a : attrs) {
      // Namespace declarations are the writer's own business.
      if (a.Name.Space == "xmlns" || (a.Name.Space.empty() && a.Name.Local == "xmlns")) continue;
      rest += ' ';
      if (!a.Name.Space.empty()) rest += PrefixFor(a.Name.Space, decls) + ":";
      rest += a.Name.Local + "=\"";
      AppendEscaped(rest, a.Value, true);
      rest += '"';
    }
    out_ += decls;
    out_ += rest;
  }
  out_ += '>';
  open_.push_back(std::move(o));
}

void XMLWriter::EndElement() {
  // A surplus call writes nothing.
  if (open_.empty()) return;
  out_ += "</";
  // For an element of the XML namespace the stored local name already includes "xml:", so the end
  // tag matches the start tag.
  out_ += open_.back().name.Local;
  out_ += '>';
  prefixes_.resize(open_.back().prefixMark);
  open_.pop_back();
}

void XMLWriter::CharData(std::string_view s) { AppendEscaped(out_, s, false); }

void XMLWriter::Comment(std::string_view s) {
  // "--" may not stand inside a comment, nor "-" at its end.
  std::string body;
  for (char c : s) {
    // The space is put in as the text is copied: "a--b" becomes "a- -b", and "---" becomes "- - -"
    // plus the closing space added below.
    if (c == '-' && !body.empty() && body.back() == '-') body += ' ';
    body += c;
  }
  if (!body.empty() && body.back() == '-') body += ' ';
  // References are not recognised in a comment: its text goes out as it is.
  out_ += "<!--";
  AppendXMLChars(out_, body);
  out_ += "-->";
}

void XMLWriter::ProcInst(std::string_view target, std::string_view data) {
  std::string d(data);
  // The space lands between the two characters, so "a?>b" becomes "a? >b". Otherwise the data
  // would end the instruction early.
  for (size_t p; (p = d.find("?>")) != std::string::npos;) d.insert(p + 1, " ");
  out_ += "<?" + std::string(target);
  if (!d.empty()) out_ += " " + d;
  out_ += "?>";
}

void XMLWriter::TextElement(const XMLName& name, std::string_view text) {
  StartElement(name);
  CharData(text);
  EndElement();
}

void XMLWriter::EmptyElement(const XMLName& name, const std::vector<XMLAttr>& attrs) {
  StartElement(name, attrs);
  EndElement();
}

// ---- reader ----

namespace {

// A linear pass before libxml2 sees the document: it refuses a document type
// declaration, and start tags with more attributes than libxml2 checks in
// linear time (its duplicate-attribute and namespace checks are quadratic).
Error PreScan(std::string_view s, const XMLLimits& lim) {
  // This count runs over the whole document, whereas attrs below starts afresh for each tag.
  size_t nsDecls = 0;
  size_t i = 0;
  // Gives the index just after the end marker, or the document's size when the marker is absent,
  // which ends the scan and leaves the malformed input to libxml2.
  auto skipPast = [&](size_t from, std::string_view end) {
    size_t p = s.find(end, from);
    return p == std::string_view::npos ? s.size() : p + end.size();
  };
  while (i < s.size()) {
    if (s[i] != '<') {
      size_t p = s.find('<', i);
      if (p == std::string_view::npos) break;
      i = p;
      continue;
    }
    std::string_view rest = s.substr(i);
    // Comments and CDATA sections must be tested before the plain "<!" below, which would refuse
    // them as document type declarations. Skipping them whole keeps markup-like text inside from
    // being counted.
    if (rest.starts_with("<!--")) {
      i = skipPast(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skipPast(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skipPast(i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      return commerr::New("webdav: XML document type declarations are not accepted");
    } else if (rest.starts_with("</")) {
      i = skipPast(i + 2, ">");
    } else {
      size_t attrs = 0;
      char quote = 0;
      size_t j = i + 1;
      for (; j < s.size(); ++j) {
        char c = s[j];
        // Quotes are tracked so that ">" and "=" within a value do not count: <a b="x>y" c='='>
        // ends at its last character and has two attributes.
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          // Attributes are counted by their equals signs, so a namespace declaration counts here
          // as well as in nsDecls.
          ++attrs;
        } else if (c == '>') {
          break;
        } else if ((c == ' ' || c == '\t' || c == '\n' || c == '\r') && s.substr(j + 1).starts_with("xmlns")) {
          ++nsDecls;
        }
      }
      // The limits are inclusive: with the defaults 128 attributes pass and 129 are refused.
      if (attrs > lim.maxAttrs) return commerr::New("webdav: XML element with too many attributes");
      if (nsDecls > lim.maxNamespaceDecls) return commerr::New("webdav: XML document with too many namespace declarations");
      i = j + 1;
    }
  }
  return {};
}

// State of one parse, which libxml2 hands to each callback as its user data. The callbacks build
// the tree under root and record failures; ReadXML judges the outcome after parsing.
struct SaxState {
  xmlParserCtxtPtr ctxt = nullptr;
  const XMLLimits* lim = nullptr;
  std::optional<RawXMLValue> root;
  // The innermost element is last. Only its children vector grows, and none of those children is
  // open, so a reallocation moves no node that this stack points to.
  std::vector<RawXMLValue*> open;  // ancestors stay in place while their descendants grow
  size_t nodes = 0;
  bool rootClosed = false;
  Error refused;
  std::string firstError;
  int firstErrorLine = 0;
};

SaxState* St(void* ctx) { return static_cast<SaxState*>(ctx); }

std::string Str(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// The first reason is kept. The callbacks that add nodes also test refused, so the tree stops
// growing even if the parser still delivers events.
void Refuse(SaxState* st, std::string why) {
  if (!st->refused) st->refused = commerr::New(std::move(why));
  xmlStopParser(st->ctxt);
}

// Counts a node; false (and the parser stopped) past the limit.
bool CountNode(SaxState* st) {
  // The count goes up before the test, so node number maxNodes is accepted and the next one
  // refused.
  if (++st->nodes > st->lim->maxNodes) {
    Refuse(st, fmt::format("webdav: XML document with more than {} elements", st->lim->maxNodes));
    return false;
  }
  return true;
}

// Without entity substitution libxml2 hands attribute values over with each
// "&" written as "&#38;"; nothing else is left encoded.
std::string AttrValue(const xmlChar* b, const xmlChar* e) {
  std::string_view v(reinterpret_cast<const char*>(b), static_cast<size_t>(e - b));
  std::string out;
  out.reserve(v.size());
  // One pass without rescanning: "&#38;lt;" becomes the text "&lt;" and is not decoded a second
  // time into "<".
  for (size_t i = 0; i < v.size();) {
    if (v.substr(i).starts_with("&#38;")) {
      out += '&';
      i += 5;
    } else {
      out += v[i++];
    }
  }
  return out;
}

// Namespace names come over the same way as attribute values.
std::string SpaceName(const xmlChar* uri) {
  if (!uri) return {};
  const xmlChar* e = uri;
  while (*e) ++e;
  return AttrValue(uri, e);
}

// The element is checked completely before it is attached to the tree and made the innermost open
// one; OnEnd takes it off again.
void OnStart(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int, const xmlChar**,
             int nAttrs, int, const xmlChar** attrs) {
  auto* st = St(ctx);
  if (st->refused || !CountNode(st)) return;
  // The element about to open is included: with a limit of 64, an element inside 64 open ones is
  // refused.
  if (st->open.size() + 1 > st->lim->maxDepth) {
    Refuse(st, fmt::format("webdav: XML nesting deeper than {} elements", st->lim->maxDepth));
    return;
  }
  RawXMLValue el;
  el.name = {SpaceName(uri), Str(local)};
  // A name of more than one colon is not namespace-well-formed.
  if (el.name.Local.find(':') != std::string::npos) {
    Refuse(st, fmt::format("webdav: malformed XML name \"{}\"", el.name.Local));
    return;
  }
  // A name whose prefix is not declared has lost its namespace: it is not
  // the name that was sent, and two such names may collide.
  if (prefix && !uri) {
    Refuse(st, fmt::format("webdav: undeclared XML namespace prefix \"{}\"", Str(prefix)));
    return;
  }
  for (int i = 0; i < nAttrs; ++i) {
    // libxml2 passes five pointers an attribute: local name, prefix, namespace URI, and the start
    // and end of the value. The value is not null-terminated, hence the two ends given to
    // AttrValue.
    const xmlChar** a = attrs + 5 * i;
    if (a[1] && !a[2]) {
      Refuse(st, fmt::format("webdav: undeclared XML namespace prefix \"{}\"", Str(a[1])));
      return;
    }
    XMLAttr attr{{SpaceName(a[2]), Str(a[0])}, AttrValue(a[3], a[4])};
    if (attr.Name.Local.find(':') != std::string::npos) {
      Refuse(st, fmt::format("webdav: malformed XML name \"{}\"", attr.Name.Local));
      return;
    }
    // One attribute named twice (through two prefixes of one namespace);
    // the pre-scan bounds the number of attributes.
    for (const auto& other : el.attrs)
      if (other.Name == attr.Name) {
        Refuse(st, fmt::format("webdav: XML attribute \"{}\" given twice", attr.Name.Local));
        return;
      }
    el.attrs.push_back(std::move(attr));
  }
  if (st->open.empty()) {
    st->root = std::move(el);
    st->open.push_back(&*st->root);
  } else {
    auto& kids = st->open.back()->children;
    kids.push_back(std::move(el));
    // The address is taken after the push, which may have moved the vector's contents.
    st->open.push_back(&kids.back());
  }
}

void OnEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* st = St(ctx);
  if (st->open.empty()) return;
  st->open.pop_back();
  if (st->open.empty()) st->rootClosed = true;
}

// Serves text, whitespace and CDATA alike, and joins adjacent pieces: "a<![CDATA[b]]>c" becomes
// one node "abc" that counts once towards maxNodes.
void OnChars(void* ctx, const xmlChar* ch, int len) {
  auto* st = St(ctx);
  if (st->open.empty() || st->refused) return;
  auto& kids = st->open.back()->children;
  std::string_view s(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
  if (!kids.empty() && !kids.back().marshal && kids.back().kind == XMLTokenKind::CharData) {
    kids.back().text += s;
    return;
  }
  if (!CountNode(st)) return;
  kids.push_back(RawXMLValue::CharData(std::string(s)));
}

void OnComment(void* ctx, const xmlChar* value) {
  auto* st = St(ctx);
  if (st->open.empty() || st->refused || !CountNode(st)) return;
  st->open.back()->children.push_back(RawXMLValue::Comment(Str(value)));
}

void OnProcInst(void* ctx, const xmlChar* target, const xmlChar* data) {
  auto* st = St(ctx);
  if (st->open.empty() || st->refused || !CountNode(st)) return;
  st->open.back()->children.push_back(RawXMLValue::ProcInst(Str(target), Str(data)));
}

// Refuses during the parse as well, so the rule does not rest on PreScan alone.
void OnDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  Refuse(St(ctx), "webdav: XML document type declarations are not accepted");
}

// No entity is ever found here. libxml2 resolves the five predefined ones such as &amp; itself.
xmlEntityPtr OnGetEntity(void*, const xmlChar*) { return nullptr; }

void OnError(void* ctx, xmlErrorPtr e) {
  auto* st = St(ctx);
  // Warnings are ignored and the first error is kept, since later ones are often just its
  // consequences.
  if (!e || e->level < XML_ERR_ERROR || !st->firstError.empty()) return;
  std::string msg = e->message ? e->message : "malformed XML";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  st->firstError = msg;
  st->firstErrorLine = e->line;
}

xmlSAXHandler Handlers() {
  xmlSAXHandler h{};
  // Without this mark libxml2 would not use the namespace-aware element callbacks.
  h.initialized = XML_SAX2_MAGIC;
  h.startElementNs = OnStart;
  h.endElementNs = OnEnd;
  h.characters = OnChars;
  h.ignorableWhitespace = OnChars;
  h.cdataBlock = OnChars;
  h.comment = OnComment;
  h.processingInstruction = OnProcInst;
  h.internalSubset = OnDoctype;
  h.externalSubset = OnDoctype;
  h.getEntity = OnGetEntity;
  h.getParameterEntity = OnGetEntity;
  h.serror = OnError;
  return h;
}

}  // namespace

Result<RawXMLValue> ReadXML(std::string_view doc, const XMLLimits& lim) {
  // libxml2's global set-up should be finished before several threads parse; call_once makes
  // concurrent first callers wait for it.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  if (doc.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return std::unexpected(commerr::New("webdav: empty XML document"));
  // The parser takes the length as an int, so this check must precede the cast below.
  if (doc.size() > static_cast<size_t>(INT32_MAX)) return std::unexpected(commerr::New("webdav: XML document too large"));
  if (Error e = PreScan(doc, lim)) return std::unexpected(e);

  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(doc.data(), static_cast<int>(doc.size()));
  if (!ctxt) return std::unexpected(commerr::New("webdav: cannot start the XML parser"));
  // No entity substitution, no DTD loading, no network.
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
  SaxState st;
  st.ctxt = ctxt;
  st.lim = &lim;
  *ctxt->sax = Handlers();
  // The callbacks receive this pointer as ctx. The state lives on the stack, which is enough
  // because the context is freed before the function returns.
  ctxt->userData = &st;
  xmlParseDocument(ctxt);
  // Must be read before the context is freed.
  bool wellFormed = ctxt->wellFormed != 0;
  xmlFreeParserCtxt(ctxt);

  // Tested first because a refusal stops the parser midway; the checks below would then report a
  // syntax error instead of the real reason.
  if (st.refused) return std::unexpected(st.refused);
  // A recorded error alone does not reject the document, as libxml2 also reports errors that leave
  // it well-formed. The text in firstError only explains a rejection decided here.
  if (!wellFormed || !st.root || !st.rootClosed) {
    if (st.firstError.empty()) return std::unexpected(commerr::New("XML syntax error: unexpected end of document"));
    return std::unexpected(commerr::Errorf("XML syntax error on line {}: {}", st.firstErrorLine, st.firstError));
  }
  return std::move(*st.root);
}

}  // namespace orvo::davcore::internal
