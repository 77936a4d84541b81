// The shared-folder operations over the mail-storage facade and the user-database groups.
#include "ctl_ng/actions/shared_folders/tools/tools.h"

#include <unicode/unistr.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "plugins/actions/mailstorage/resources.h"
#include "plugins/actions/userdb/groups.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::ctl_ng::actions::shared_folders::tools {

namespace {

namespace ms = plugins::actions::mailstorage;
using orvotypes::SharedFolderMeta;

// Lists, creates and deletes shared folders and their grants for a session. Each exported
// operation that reaches the storage first tests the session's domain and, where it takes a path,
// its form. Changes to an existing folder also pass MayChange, which asks the storage who owns it.
// Listing takes records of all depths from records() and folds them into one level with getPart.
// The bulk deletions are built from the listing functions and the by-name deletions, so they
// follow the same rights. No state is kept between calls.
constexpr char kOtherOwner[] = "Папка \"{}\" создана другим пользователем";
constexpr char kExists[] = "Папка \"{}\" существует.";
constexpr char kServerError[] = "Ошибка сервера";

// Keeps empty components, which is what lets ValidPath refuse badly placed separators: "A..B"
// gives "A", "", "B", and "A." gives "A", "". An empty path gives one empty component, so callers
// handle "" before calling.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = path.find(kSep, from);
    out.push_back(path.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

void debug(const Context& ctx, const Error& err) { journal::Debug(ctx, commerr::Trace(err)); }

// A user acts only in his own domain; the administrator in any.
bool inDomain(const structs::Session& s) {
  if (s.IsAdmin) return true;
  const std::string suffix = "@" + s.Domain;
  return !s.Domain.empty() && s.User.size() > suffix.size() &&
         s.User.compare(s.User.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Full Unicode case folding, so "ПрОеКт" and "проект" become equal. Both the search text and the
// name must pass through it before they are compared.
std::string fold(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).foldCase().toUTF8String(out);
  return out;
}

std::string decoded(const SharedFolderMeta& m) { return m.CName.empty() ? helpers::FromImap4Utf7(m.Name) : m.CName; }

// The records of a level's page: the storage pages them without a search;
// with one, every record is read and matched on its decoded name here, as
// the stored names are encoded and the storage would not fold Cyrillic.
struct Records {
  std::vector<SharedFolderMeta> list;
  int64_t total = 0;
};
Result<Records> records(const Context& ctx, const structs::Session& s, const std::string& search, int64_t pageNum,
                        int64_t pageSize) {
  const bool onlyMine = !s.IsAdmin;
  if (search.empty()) {
    auto got = ORVO_TRY(ms::GetSharedFolderNamesAndOwners(ctx, s.Domain, s.User, onlyMine, "", pageNum, pageSize));
    Records r{std::move(got.List), got.Total};
    // The storage counts the rows of the page it gives: a page past the end
    // still shows the number of all records.
    if (r.list.empty() && pageNum > 1) {
      auto first = ORVO_TRY(ms::GetSharedFolderNamesAndOwners(ctx, s.Domain, s.User, onlyMine, "", 1, 1));
      r.total = first.Total;
    }
    return r;
  }
  // Page 0 with size 0 asks for all records, because filtering one storage page would miss matches
  // on the others.
  auto all = ORVO_TRY(ms::GetSharedFolderNamesAndOwners(ctx, s.Domain, s.User, onlyMine, "", 0, 0));
  const std::string want = fold(search);
  Records r;
  for (auto& m : all.List)
    if (fold(decoded(m)).find(want) != std::string::npos) r.list.push_back(std::move(m));
  // Counted before the slice below, so the total covers all matches and not just the page
  // returned.
  r.total = static_cast<int64_t>(r.list.size());
  if (pageNum >= 1 && pageSize > 0) {
    // Both bounds are clamped to the list. With 23 matches and pages of 20, page 2 takes 20 to 23
    // and gives three records; page 3 clamps both ends to 23 and gives none, while the total stays
    // 23.
    const auto from = std::min<size_t>(r.list.size(), static_cast<size_t>((pageNum - 1) * pageSize));
    const auto to = std::min<size_t>(r.list.size(), from + static_cast<size_t>(pageSize));
    r.list = std::vector<SharedFolderMeta>(r.list.begin() + from, r.list.begin() + to);
  }
  return r;
}

// The separate empty test is needed because ValidPath accepts "" as the top level. Existence is
// tested too, since MayChange lets the administrator pass for a path that has no record. A storage
// failure is just logged, so a caller's loop goes on to the next folder.
void deletePath(const Context& ctx, const structs::Session& s, const std::string& path) {
  if (!ValidPath(path) || path.empty() || !ms::SharedFolderExists(ctx, s.Domain, path) || !MayChange(ctx, s, path))
    return;
  if (Status st = ms::DeleteSharedFolder(ctx, s.Domain, path); !st) debug(ctx, st.error());
}

}  // namespace

std::string U7join(const std::string& base, const std::string& dir) {
  return base.empty() ? dir : base + kSep + dir;
}

std::string U7Dir2Path(const std::string& path) {
  if (path.empty()) return "";
  std::string out;
  bool first = true;
  for (const auto& part : split(path)) {
    if (!first) out += " :: ";
    out += helpers::FromImap4Utf7(part);
    first = false;
  }
  return out;
}

std::string BaseDirParent(const std::string& baseDir) {
  const auto at = baseDir.rfind(kSep);
  return at == std::string::npos ? "" : baseDir.substr(0, at);
}

std::string getPart(const std::string& baseDir, const std::string& name) {
  std::string rest = name;
  if (!baseDir.empty()) {
    // The separator belongs to the prefix: below "A", the name "AB.C" does not match, and neither
    // does "A" itself. "A.B.C" leaves "B.C", from which the last line takes "B".
    const std::string prefix = baseDir + kSep;
    if (name.compare(0, prefix.size(), prefix) != 0) return "";
    rest = name.substr(prefix.size());
  }
  return rest.substr(0, rest.find(kSep));
}

bool ValidDir(const std::string& dir) {
  if (dir.empty()) return false;
  // Reading the bytes as unsigned puts raw UTF-8 at 0x80 and above, where the range test refuses
  // it; a Cyrillic name has to arrive already encoded.
  for (unsigned char c : dir)
    if (c < 0x20 || c >= 0x7f || c == kSep || c == '/' || c == '\\' || c == '*' || c == '%' || c == '"') return false;
  // An empty decoding marks malformed modified UTF-7, such as "&Jjo" with its shift sequence left
  // open.
  return !helpers::FromImap4Utf7(dir).empty();
}

bool ValidPath(const std::string& path) {
  if (path.empty()) return true;
  const auto parts = split(path);
  return std::all_of(parts.begin(), parts.end(), ValidDir);
}

Level ListFolder(const Context& ctx, const structs::Session& s, const std::string& baseDir, const std::string& search,
                 int64_t pageNum, int64_t pageSize) {
  if (!inDomain(s) || !ValidPath(baseDir)) return {};
  auto got = records(ctx, s, search, pageNum, pageSize);
  if (!got) {
    debug(ctx, got.error());
    return {};
  }
  // The groups hold pointers into got->list, so that list must not be resized or reordered until
  // the rows are copied out. A group is created together with its first record, so none is empty
  // when min_element is dereferenced.
  std::map<std::string, std::vector<SharedFolderMeta*>> groups;
  for (auto& m : got->list)
    if (std::string part = getPart(baseDir, m.Name); !part.empty()) groups[part].push_back(&m);
  struct Comp {
    std::string name, shown;
    SharedFolderMeta* first;
  };
  std::vector<Comp> comps;
  for (auto& [name, list] : groups) {
    // The folder's own record is the shortest name of its group.
    auto first = *std::min_element(list.begin(), list.end(),
                                   [](auto* a, auto* b) { return a->Name.size() < b->Name.size(); });
    comps.push_back({name, helpers::FromImap4Utf7(name), first});
  }
  // The map's order is that of the encoded names, where a Cyrillic name starts with "&" and comes
  // before Latin letters. Sorting on the decoded text puts "Б" after "A" and "C".
  std::stable_sort(comps.begin(), comps.end(), [](const Comp& a, const Comp& b) { return a.shown < b.shown; });
  Level out;
  // Paging and counting precede the grouping, so rows can be fewer than records: A, A.B, A.B.E,
  // C.D and Б give a total of 5 but three top rows.
  out.total = got->total;
  for (auto& c : comps) {
    // A copy, so the other fields remain those of the chosen record: with C.D alone, the row "C"
    // shows the creator of C.D.
    SharedFolderMeta row = *c.first;
    row.Name = c.name;
    out.rows.push_back(std::move(row));
  }
  return out;
}

bool MayChange(const Context& ctx, const structs::Session& s, const std::string& path) {
  if (!inDomain(s) || path.empty() || !ValidPath(path)) return false;
  // The administrator passes without a storage query, so true does not prove that the folder
  // exists.
  return s.IsAdmin || ms::IsSharedFolderOwner(ctx, s.Domain, path, s.User);
}

std::string AddFolder(const Context& ctx, const structs::Session& s, const std::string& baseDir,
                      const std::string& dir) {
  if (!inDomain(s) || !ValidPath(baseDir) || !ValidDir(dir)) return kServerError;
  const std::string path = U7join(baseDir, dir);
  const std::string shown = U7Dir2Path(path);
  // Tested before the right to the level, so a taken name is reported as such even when the level
  // belongs to someone else.
  if (ms::SharedFolderExists(ctx, s.Domain, path)) {
    if (!s.IsAdmin && !ms::IsSharedFolderOwner(ctx, s.Domain, path, s.User))
      return fmt::format(fmt::runtime(kOtherOwner), shown);
    return fmt::format(fmt::runtime(kExists), shown);
  }
  // Subfolders are made by the owner of the level only.
  if (!baseDir.empty() && !MayChange(ctx, s, baseDir))
    return fmt::format(fmt::runtime(kOtherOwner), U7Dir2Path(baseDir));
  if (Status st = ms::CreateSharedFolder(ctx, s.Domain, s.User, path); !st) {
    debug(ctx, st.error());
    return kServerError;
  }
  return "";
}

void DeleteFolders(const Context& ctx, const structs::Session& s, const std::string& baseDir,
                   const std::vector<std::string>& dirs) {
  if (!inDomain(s) || !ValidPath(baseDir)) return;
  for (const auto& dir : dirs)
    if (ValidDir(dir)) deletePath(ctx, s, U7join(baseDir, dir));
}

void DeleteAllFolders(const Context& ctx, const structs::Session& s, const std::string& baseDir) {
  std::vector<std::string> dirs;
  // Page 0 lists the whole level. A row that merely stands for a descendant, such as "C" for C.D,
  // has no record of its own and is passed over in deletePath.
  for (const auto& row : ListFolder(ctx, s, baseDir, "", 0, 0).rows) dirs.push_back(row.Name);
  DeleteFolders(ctx, s, baseDir, dirs);
}

Grants ListFolderAccess(const Context& ctx, const structs::Session& s, const std::string& path, bool groups,
                        const std::string& search, int64_t pageNum, int64_t pageSize) {
  if (!inDomain(s) || path.empty() || !ValidPath(path)) return {};
  auto got = ms::GetSharedFolder(ctx, s.Domain, s.User, path, !s.IsAdmin, groups, search, pageNum, pageSize);
  if (!got && pageNum > 1) {
    // No grant on a page past the end: the count is still that of all pages.
    auto first = ms::GetSharedFolder(ctx, s.Domain, s.User, path, !s.IsAdmin, groups, search, 1, 1);
    // If the first page fails as well, control falls through and the error of the page first asked
    // for is logged.
    if (first) return {{}, first->Total};
  }
  if (!got) {
    debug(ctx, got.error());
    return {};
  }
  Grants out{groups ? got->Folder.Groups : got->Folder.Emails, got->Total};
  // Orders the entries within this page; which entries fall on it was settled by the storage.
  std::sort(out.entries.begin(), out.entries.end());
  return out;
}

void AddFolderAccess(const Context& ctx, const structs::Session& s, const std::string& path, const std::string& email,
                     const std::string& group) {
  if ((email.empty() && group.empty()) || !MayChange(ctx, s, path)) return;
  ms::AddSharedFolderAccess(ctx, s.Domain, path, s.User, email, email.empty() ? group : "");
}

void DelFolderAccess(const Context& ctx, const structs::Session& s, const std::string& path, bool groups,
                     const std::vector<std::string>& entries) {
  if (!MayChange(ctx, s, path)) return;
  // An empty entry would reach the storage with both address and group empty, naming no grantee.
  for (const auto& e : entries)
    if (!e.empty()) ms::DeleteSharedFolderAccess(ctx, s.Domain, path, groups ? "" : e, groups ? e : "");
}

void DelAllFolderAccess(const Context& ctx, const structs::Session& s, const std::string& path, bool groups) {
  // The grants are read in full before the first removal, so no paging shifts under the loop.
  DelFolderAccess(ctx, s, path, groups, ListFolderAccess(ctx, s, path, groups, "", 0, 0).entries);
}

std::vector<std::string> GetGroups(const Context& ctx, const structs::Session& s) {
  if (!inDomain(s)) return {};
  auto got = plugins::actions::userdb::GetGroups(ctx, s.Domain);
  if (!got) {
    debug(ctx, got.error());
    return {};
  }
  std::sort(got->begin(), got->end());
  // unique drops equal neighbours only, hence the sort first: dev, staff, dev becomes dev, dev,
  // staff and then dev, staff.
  got->erase(std::unique(got->begin(), got->end()), got->end());
  return *got;
}

}  // namespace orvo::ctl_ng::actions::shared_folders::tools
