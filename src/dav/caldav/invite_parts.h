// The pieces of the invitation mail, apart so that they can be tested.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::dav::caldav {

// The whole scheduling mail, CRLF line ends: Date, From, To (the addresses
// joined by ","), Subject (encoded words), then multipart/mixed of a
// multipart/alternative (empty text/plain, text/calendar with the method,
// REQUEST or REPLY) and the attachment "invite.ics"; both calendar parts hold
// calendarData in base64.
std::string formInviteMessage(std::string_view title, std::string_view from, const std::vector<std::string>& to,
                              std::string_view calendarData, std::string_view method = "REQUEST");

// A base64 text cut into lines of 76 characters joined by CRLF (no CRLF after
// the last one); empty for an empty text.
std::string lineFeededBase64(std::string_view b64);

// The address to mail for an ATTENDEE or ORGANIZER value, as SMTP submission
// takes a recipient: exactly one address (the bracketed part of one with a
// display name; never a list) whose domain reads; lower-cased, the domain in
// Unicode form. Empty when the value is no such address.
std::string mailableAddress(const std::string& value);

}  // namespace orvo::dav::caldav
