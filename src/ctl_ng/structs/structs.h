// The record of one console request: whom the page acts for and which menu entries the frame shows.
#pragma once

#include <string>

namespace orvo::ctl_ng::structs {

// Built by the request entry, passed to the action and the page frame,
// dropped with the response. All flags start false.
struct Session {
  // The user the page acts for: the posted "user_email", else the session user.
  std::string User;
  // The mail domain the page works on.
  std::string Domain;
  // The session user is "admin".
  bool IsAdmin = false;
  // SMTP access lists are in use (admin console).
  bool SmtpACL = false;
  // Migration mode is on (admin console).
  bool MigrationMode = false;
  // Some local domain (admin) or the user's domain has shared folders.
  bool HaveSharedFolders = false;
  // Some local domain's (admin) or the user's domain's storage has calendars and address books.
  bool HaveCalsFeatures = false;
  // The recovery folder is enabled for the user's domain (user console).
  bool RecoveryEnabled = false;
  // The anti-forgery token of the login session; the page head carries it.
  std::string CsrfToken;
};

}  // namespace orvo::ctl_ng::structs
