// Small text and list helpers shared by the whole program.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::helpers {

// A set of texts, members listed in no fixed order. Not locked.
class StringSet {
 public:
  void Add(const std::string& s) { set_.insert(s); }
  void Extend(const std::vector<std::string>& items) { set_.insert(items.begin(), items.end()); }
  void Del(const std::string& s) { set_.erase(s); }
  void Exclude(const std::vector<std::string>& items) {
    for (const auto& s : items) set_.erase(s);
  }
  bool Contains(const std::string& s) const { return set_.contains(s); }
  std::vector<std::string> Get() const { return {set_.begin(), set_.end()}; }
  std::size_t Len() const { return set_.size(); }

 private:
  std::unordered_set<std::string> set_;
};

// Whether the mutex is held at this moment (a snapshot). The calling thread
// must not hold it itself.
bool IsLocked(std::mutex& mu);

// The text percent-encoded for the password of a PostgreSQL URL: letters,
// digits and - _ . ~ kept, a space as "%20", every other byte as %XX.
std::string PgPasswordEncode(std::string_view s);

// Items trimmed of white space at both ends, empty ones dropped, order kept.
std::vector<std::string> StringSliceWoEmpty(const std::vector<std::string>& list);
// As StringSliceWoEmpty, and every blank (U+0020) inside an item removed.
std::vector<std::string> StringSliceWoSpaces(const std::vector<std::string>& list);
// Whether an item equals s byte for byte.
bool StringSliceContains(const std::vector<std::string>& list, std::string_view s);

// Every item lower-cased or upper-cased (simple Unicode case mapping).
std::vector<std::string> StringSliceToLower(const std::vector<std::string>& list);
std::vector<std::string> StringSliceToUpper(const std::vector<std::string>& list);
// The items for which pred holds, order kept.
std::vector<std::string> StringSliceFilter(const std::function<bool(const std::string&)>& pred,
                                           const std::vector<std::string>& list);
// The keys of m.
std::vector<std::string> StringStringMapKeys(const std::map<std::string, std::string>& m);
// a followed by all items of b.
std::vector<std::string> StringSliceExtend(std::vector<std::string> a, const std::vector<std::string>& b);
// f applied to each item, order kept.
std::vector<std::string> StringSliceFuncMap(const std::function<std::string(const std::string&)>& f,
                                            const std::vector<std::string>& list);

// Every LF not preceded by CR becomes CRLF.
std::string StringCrlf(std::string_view s);
// The header section of message bytes: up to and including the first empty
// line (CRLF or bare LF); all of them when there is none.
std::string_view HeaderSection(std::string_view msg);
std::string BytesCrlfs(std::string_view b);
// s cut into pieces of size characters, the last one shorter.
std::vector<std::string> SplitBase64ToLines(std::string_view s, std::size_t size);
// Writes text and CRLF, then flushes; an error when the stream fails.
Status SendMsg(std::ostream& w, std::string_view text);

// The mailbox name in IMAP modified UTF-7; empty when it cannot be encoded.
std::string ToImap4Utf7(std::string_view s);
// A modified UTF-7 name as UTF-8; empty when it is malformed.
std::string FromImap4Utf7(std::string_view s);

// Fills buf with n bytes of the kernel's random source (getrandom).
Status RandomBytes(void* buf, std::size_t n);

// The 32 lower-case hex digits of a new random (version 4) UUID, without
// dashes; the kernel's random source's failure otherwise.
Result<std::string> NewHexUUID();

// "<unix seconds>.<nanoseconds>-<32 hex digits of a random UUID>", the unique
// part of a new message file name. Throws noerrors::Panic when the system
// has no random bytes to give.
std::string MessageIDfromTime(std::chrono::system_clock::time_point t);

// Whether the path exists (links followed) and is not a directory.
bool FileExists(const std::string& path);
// Whether s can stand inside one header line: no CR, LF or NUL.
bool HeaderValueSafe(std::string_view s);

// A new file in dir (the working directory when dir is empty) named prefix,
// six unique characters and suffix, made with O_EXCL and mode 0600, so that
// no existing file is ever taken over. The caller closes fd.
struct ScratchFile {
  std::string path;
  int fd = -1;
};
Result<ScratchFile> CreateScratchFile(const std::string& dir, std::string_view prefix, std::string_view suffix);

// fsync of a directory, so that names created or renamed in it outlast a crash.
Status SyncDir(const std::string& dir);

// A text/plain UTF-8 message, body in base64. Date in the local time zone.
std::string NewSimpleMessage(std::string_view sender, std::string_view recipient, std::string_view subject,
                             std::string_view text, std::chrono::system_clock::time_point date);

// A client address as the sessions keep and compare it: without brackets,
// an IPv4-mapped IPv6 address (a client of a dual-stack listener) as its
// IPv4 text.
std::string NormalIP(std::string_view ip);

// Whether s is an IPv4 address in dotted-quad form or an IPv6 address, with
// no brackets, zone, prefix length or white space.
bool IsIPAddress(std::string_view s);

// Whether s is a host name in ASCII form: labels of letters, digits and
// inner hyphens, 1 to 63 characters each, joined by single dots, 253
// characters at most.
bool IsHostName(std::string_view s);

// The LIKE pattern of a search text: its words (split at runs of white
// space) joined by "%", with a "%" before and after ("%%" for no words).
std::string SearchPattern(std::string_view search);

// The LIKE pattern of the values that contain text as it is: "%" before and
// after, and text's "%", "_" and "\" each after a "\", for a comparison
// with ESCAPE '\'.
std::string LikeContains(std::string_view text);

}  // namespace orvo::helpers
