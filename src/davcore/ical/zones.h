// Time zones of one calendar object: its own VTIMEZONE components, then the system's zone database.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "davcore/ical/ical.h"

namespace orvo::davcore::ical {

// Resolves the local times of one calendar object. A TZID names, first, the
// object's own VTIMEZONE of that TZID (its observances evaluated as written,
// whatever the name: a Windows zone name, a custom one); else a zone of the
// system's database by the whole name, or, for a prefixed name such as
// "/mozilla.org/20050126_1/Europe/Berlin", by the longest tail after a "/"
// that the database knows. The stored start and end of an object and its
// free-busy expansion both resolve through this one class. It remembers the
// names it looked up: one instance serves one thread.
class Zones {
 public:
  Zones();  // an object without VTIMEZONE: the database alone
  explicit Zones(const Component& cal);
  Zones(Zones&&) noexcept;
  Zones& operator=(Zones&&) noexcept;
  ~Zones();

  // The instant of a local time. tzid null (a floating time or a date
  // without TZID), or naming no zone known here: the server's local zone;
  // an empty name: UTC. A local time that a clock change skips or repeats
  // takes the earlier instant offered.
  std::chrono::sys_seconds Resolve(const std::string* tzid, std::chrono::local_seconds t) const;

  // Whether tzid names one of the object's own VTIMEZONEs or a database zone.
  bool Knows(const std::string& tzid) const;

 private:
  struct Entry;
  const Entry& find(const std::string& tzid) const;
  // By TZID: the own VTIMEZONEs (the first of each name), then the names looked up.
  mutable std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

// The instant of a local time in the server's local zone.
std::chrono::sys_seconds InServerZone(std::chrono::local_seconds t);

}  // namespace orvo::davcore::ical
