// Fuzz target: arbitrary bytes as calendar, stored calendar and card; what parses must survive a round trip.
#include <cstdlib>
#include <string_view>

#include "davcore/ical/fuzz_entry.h"
#include "davcore/ical/ical.h"
#include "davcore/ical/vcard.h"

namespace {

using namespace orvo::davcore::ical;

// Text and stored JSON forms must both give back what they were made from.
void CalendarRoundTrip(std::string_view in) {
  auto cal = ReadCalendar(in);
  if (!cal) return;
  auto again = ReadCalendar(WriteCalendar(*cal));
  if (!again || *again != *cal) std::abort();
  const std::string json = CalendarToJSON(*cal);
  auto back = CalendarFromJSON(json);
  if (!back) return;  // text that is not UTF-8 gives replacement characters
  if (CalendarToJSON(*back) != json) std::abort();
}

// A one-pass reader of a stored form answers as its JSON tree reader does.
template <typename Fast, typename Tree>
void ReadersAgree(std::string_view in, Fast fastRead, Tree treeRead) {
  auto fast = fastRead(in);
  auto tree = treeRead(in);
  if (fast.has_value() != tree.has_value()) std::abort();
  if (fast ? *fast != *tree : fast.error().Text() != tree.error().Text()) std::abort();
}

void CardRoundTrip(std::string_view in) {
  auto card = ReadCard(in);
  if (!card) return;
  auto again = ReadCard(WriteCard(*card));
  if (!again || *again != *card) std::abort();
  const FieldMap fields = ToFields(*card);
  const std::string text = WriteCard(FromFields(fields));
  if (WriteCardFields(fields) != text) std::abort();
  auto reread = ReadCard(text);
  if (!reread || ToFields(*reread) != fields) std::abort();
  const std::string json = FieldsToJSON(fields);
  auto back = FieldsFromJSON(json);
  if (back && FieldsToJSON(*back) != json) std::abort();
}

}  // namespace

int orvo_fuzz_ical(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CalendarRoundTrip(in);
  ReadersAgree(in, [](std::string_view s) { return CalendarFromJSON(s); },
               [](std::string_view s) { return CalendarFromJSONTree(s); });
  ReadersAgree(in, FieldsFromJSON, FieldsFromJSONTree);
  CardRoundTrip(in);
  return 0;
}
