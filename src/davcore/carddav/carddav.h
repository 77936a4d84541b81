// The CardDAV protocol handler: the address books of the authenticated user under one URL prefix.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "davcore/carddav/backend.h"
#include "davcore/internal/handler.h"
#include "davcore/internal/http.h"

namespace orvo::davcore::carddav {

// Serves the well-known redirect, the two CardDAV reports, and the plain
// WebDAV methods through the generic handler over the tree of backend:
// principal, home set, books, contacts. Keeps nothing between requests.
struct Handler {
  std::shared_ptr<carddav::Backend> Backend;
  std::string Prefix;  // "/carddav"

  void ServeHTTP(internal::Response& w, const internal::Request& r) const;

 private:
  orvo::Status handleReport(internal::Response& w, const internal::Request& r) const;
};

using internal::CleanPath;
// The depth of path below prefix: 0 for the root, 1 for a principal, 2 for
// the home set, 3 for a book, 4 for a contact, more below that.
int PathLevel(std::string_view path, std::string_view prefix);

}  // namespace orvo::davcore::carddav
