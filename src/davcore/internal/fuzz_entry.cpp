// Fuzz target: arbitrary bytes as a WebDAV request body; what parses must write back stably.
#include <cstdlib>
#include <string>
#include <string_view>

#include "davcore/internal/elements.h"
#include "davcore/internal/fuzz_entry.h"
#include "davcore/internal/xml.h"

namespace {

using namespace orvo::davcore::internal;

// The request records read from any tree without crashing; their failures are answers.
void DecodeRecords(const RawXMLValue& root) {
  PropFind pf;
  (void)pf.ReadXML(root);
  PropertyUpdate pu;
  (void)pu.ReadXML(root);
  MultiStatus ms;
  (void)ms.ReadXML(root);
}

}  // namespace

int orvo_fuzz_webdav_xml(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto tree = ReadXML(in);
  if (!tree) return 0;
  DecodeRecords(*tree);
  // Written once, a tree reads back to one that writes the same text again.
  const std::string once = XMLString(*tree);
  auto again = ReadXML(once);
  if (!again) std::abort();
  if (XMLString(*again) != once) std::abort();
  return 0;
}
