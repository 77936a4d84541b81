// XML of the WebDAV layer: names, the raw element tree, a hardened reader and a namespace-aware writer.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::davcore::internal {

inline constexpr char kDAVNamespace[] = "DAV:";

// An XML name: namespace URI (empty: none) and local name.
struct XMLName {
  std::string Space;
  std::string Local;
  auto operator<=>(const XMLName&) const = default;
  bool operator==(const XMLName&) const = default;
  // "{Space Local}".
  std::string String() const;
};

struct XMLAttr {
  XMLName Name;
  std::string Value;
  bool operator==(const XMLAttr&) const = default;
};

class XMLWriter;
struct RawXMLValue;

// An element record: writes itself as one element.
template <typename T>
concept XMLWritable = requires(const T& v, XMLWriter& w) { v.WriteXML(w); };
// An element record that reads itself from one element of a tree. ReadXML
// checks the element's name itself.
template <typename T>
concept XMLReadable = requires(T& v, const RawXMLValue& raw) {
  { v.ReadXML(raw) } -> std::same_as<orvo::Status>;
};
// A record with a fixed element name, as properties are.
template <typename T>
concept XMLNamedElement = requires {
  { T::XMLElementName() } -> std::convertible_to<XMLName>;
};

enum class XMLTokenKind { StartElement, CharData, Comment, ProcInst };

// One node of a raw XML tree, or a marshal-only value that only writes an
// element record. A tree holds no end tags: an element's end follows its
// children. Namespace declarations are not kept as attributes; names carry
// their namespace URIs and the writer declares what it needs.
struct RawXMLValue {
  struct Marshaler {
    virtual ~Marshaler() = default;
    virtual void WriteXML(XMLWriter& w) const = 0;
  };

  XMLTokenKind kind = XMLTokenKind::StartElement;
  XMLName name;                    // StartElement: its name; ProcInst: target in name.Local
  std::vector<XMLAttr> attrs;      // StartElement only
  std::string text;                // CharData, Comment, ProcInst data
  std::vector<RawXMLValue> children;
  std::shared_ptr<const Marshaler> marshal;  // set only for marshal-only values

  static RawXMLValue CharData(std::string s);
  static RawXMLValue Comment(std::string s);
  static RawXMLValue ProcInst(std::string target, std::string data);

  bool IsMarshalOnly() const { return marshal != nullptr; }
  bool IsElement() const { return !marshal && kind == XMLTokenKind::StartElement; }
  // The element's name; null for a node that is not an element (or marshal-only).
  const XMLName* ElementName() const { return IsElement() ? &name : nullptr; }
  // The first attribute of that local name (any namespace), or null.
  const std::string* Attr(std::string_view local) const;
  // The first attribute of exactly that name, or null.
  const std::string* Attr(const XMLName& n) const;
  // The character data directly inside the element, joined (child elements skipped).
  std::string CharDataText() const;
  // The first child element of exactly that name, or null.
  const RawXMLValue* Child(const XMLName& n) const;
  // The child elements, in order.
  std::vector<const RawXMLValue*> ChildElements() const;

  // The record of a marshal-only value made from a T, or null.
  template <typename T>
  const T* MarshaledAs() const;

  // Fills v from this tree; a marshal-only value is refused.
  template <XMLReadable T>
  orvo::Status Decode(T& v) const;

  // A marshal-only value writes its record; an element its tag, children and
  // end tag under its own name; other nodes themselves.
  void WriteXML(XMLWriter& w) const;

  // Equality of trees (marshal-only values compare by identity).
  bool operator==(const RawXMLValue& o) const;
};

// A token tree: a start element of that name with those attributes and children.
RawXMLValue NewRawXMLElement(XMLName name, std::vector<XMLAttr> attrs = {}, std::vector<RawXMLValue> children = {});

namespace xmldetail {
template <typename T>
struct RecordMarshaler : RawXMLValue::Marshaler {
  T v;
  explicit RecordMarshaler(T x) : v(std::move(x)) {}
  void WriteXML(XMLWriter& w) const override { v.WriteXML(w); }
};
orvo::Status MarshalOnlyDecodeError();
}  // namespace xmldetail

// A marshal-only raw value carrying the record.
template <XMLWritable T>
RawXMLValue EncodeRawXMLElement(T v) {
  RawXMLValue r;
  r.marshal = std::make_shared<xmldetail::RecordMarshaler<T>>(std::move(v));
  return r;
}

template <typename T>
const T* RawXMLValue::MarshaledAs() const {
  auto* m = dynamic_cast<const xmldetail::RecordMarshaler<T>*>(marshal.get());
  return m ? &m->v : nullptr;
}

template <XMLReadable T>
orvo::Status RawXMLValue::Decode(T& v) const {
  if (marshal) return xmldetail::MarshalOnlyDecodeError();
  return v.ReadXML(*this);
}

// Writes XML into a string. Each element whose namespace differs from the
// default namespace in scope declares it (xmlns="..."); attributes of a
// namespace get a declared prefix. Empty elements are written as a start tag
// followed by the end tag; nothing is indented. Text that XML cannot carry
// (invalid UTF-8, control characters) is written as U+FFFD.
class XMLWriter {
 public:
  explicit XMLWriter(std::string& out) : out_(out) {}

  void StartElement(const XMLName& name, const std::vector<XMLAttr>& attrs = {});
  // Ends the innermost open element.
  void EndElement();
  void CharData(std::string_view s);
  void Comment(std::string_view s);
  void ProcInst(std::string_view target, std::string_view data);
  // <name>text</name>
  void TextElement(const XMLName& name, std::string_view text);
  // <name></name>
  void EmptyElement(const XMLName& name, const std::vector<XMLAttr>& attrs = {});

  void Write(const RawXMLValue& v) { v.WriteXML(*this); }
  template <XMLWritable T>
  void Write(const T& v) {
    v.WriteXML(*this);
  }

  // The namespace of the innermost open element ("" at the top).
  const std::string& CurrentSpace() const;
  std::size_t OpenElements() const { return open_.size(); }

 private:
  struct Open {
    XMLName name;
    std::string defaultSpace;
    std::size_t prefixMark;
  };
  std::string PrefixFor(const std::string& space, std::string& decls);

  std::string& out_;
  std::vector<Open> open_;
  std::vector<std::pair<std::string, std::string>> prefixes_;  // (prefix, URI) in scope
  int nextPrefix_ = 0;
};

// Limits of ReadXML: nesting depth and number of nodes (elements, runs of
// character data, comments, processing instructions), attributes per
// element and namespace declarations in the whole document. The largest
// request a client sends, a multiget of the most hrefs the handlers take
// (10,000), is three nodes an href when written one href a line; each node
// held costs a few hundred bytes.
struct XMLLimits {
  std::size_t maxDepth = 64;
  std::size_t maxNodes = 40000;
  std::size_t maxAttrs = 128;
  std::size_t maxNamespaceDecls = 1024;
};

// Reads a document into the tree of its root element. Document type
// declarations are refused (so no entity is ever defined or expanded), no
// network or file is read, and the limits hold; comments and processing
// instructions outside the root are dropped. Costs time linear in the input.
Result<RawXMLValue> ReadXML(std::string_view doc, const XMLLimits& lim = {});

// The element written alone (no XML declaration).
std::string XMLString(const RawXMLValue& v);
template <XMLWritable T>
std::string XMLString(const T& v) {
  std::string out;
  XMLWriter w(out);
  v.WriteXML(w);
  return out;
}

}  // namespace orvo::davcore::internal
