/*
 * Sorts the new files of a folder through numeric keys that stand in for their ids, and holds the
 * checkpoint runner the whole process shares.
 */
#include "plugins/modules/mailstorage/maildir/mbox/firstlook.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

void SortById(std::vector<NewFile>& files) {
  if (files.size() < 2) return;
  const std::string_view first = files[0].mid;
  std::size_t common = first.size();
  for (const auto& f : files) {
    const std::size_t n = std::min(common, f.mid.size());
    std::size_t i = 0;
    while (i < n && f.mid[i] == first[i]) ++i;
    common = i;
  }
  std::vector<std::pair<uint64_t, std::size_t>> keys(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view rest = files[i].mid.substr(common);
    uint64_t k = 0;
    // The first byte lands highest and missing bytes count as 0, so numeric order agrees with
    // string order: "ab" gives 0x6162000000000000, below "abc". The uint8_t cast keeps bytes above
    // 127 from sign-extending over the others.
    for (std::size_t j = 0; j < 8; ++j) k = k << 8 | (j < rest.size() ? uint8_t(rest[j]) : 0);
    keys[i] = {k, i};
  }
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const NewFile& x = files[a.second];
    const NewFile& y = files[b.second];
    return x.mid != y.mid ? x.mid < y.mid : x.name < y.name;
  });
  std::vector<NewFile> sorted;
  sorted.reserve(files.size());
  for (const auto& k : keys) sorted.push_back(files[k.second]);
  files.swap(sorted);
}

FirstLookSyncs& Syncs() {
  static FirstLookSyncs s;
  return s;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
