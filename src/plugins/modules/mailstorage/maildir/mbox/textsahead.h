// The ENVELOPE and BODYSTRUCTURE texts computed ahead for FETCH. ReadCurFile
// reads a message file of cur/ through a descriptor of the directory.
// TextsAhead computes the texts of a run of messages on threads of its own
// (an AheadRun) while the command takes them in UID order; it owns its
// threads, its descriptor of cur/ and the texts.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "plugins/modules/mailstorage/maildir/mbox/aheadrun.h"
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// The bytes of the file name of cur/ (opened through dfd), path naming it
// in errors.
Result<std::string> ReadCurFile(int dfd, const char* name, const std::string& path, int64_t sizeHint);

// The ENVELOPE and BODYSTRUCTURE texts of a run of message files of cur/,
// computed on threads while the command that asked for the first of them
// goes on (AheadRun). The command takes them in UID order (Take), computing
// a job itself while no thread has taken it.
struct TextsJob {
  uint64_t uid = 0;
  std::string mid;
  std::string name;
  int64_t size = 0;
  Result<MsgTexts> texts = std::unexpected(Error());
};

class TextsAhead : public AheadRun<TextsJob> {
 public:
  using Job = TextsJob;

  // jobs ascending by UID, not empty; dfd is cur/, the run's own.
  TextsAhead(Context ctx, int dfd, std::string cur, std::vector<Job> jobs, std::size_t threads)
      : AheadRun(dfd, std::move(jobs), [this](Job& j) { Compute(j); }), ctx_(std::move(ctx)), cur_(std::move(cur)) {
    Start(threads);
  }
  ~TextsAhead() { Stop(); }

 private:
  void Compute(Job& j) {
    auto data = ReadCurFile(Dfd(), j.name.c_str(), cur_ + j.name, j.size);
    if (data) {
      j.texts = TextsOfBytes(ctx_, *data);
    } else {
      j.texts = std::unexpected(data.error());
    }
  }

  Context ctx_;
  std::string cur_;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
