#include "util/util.h"

#include <sys/stat.h>

#include <thread>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::util {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<bool> CertKeyExists(const Context& ctx) {
  std::string cert, key;
  Error err = noerrors::PanicToError([&] {
    auto st = ctx_funcs::GetCtxParams(ctx);
    cert = st->TransportEnc->SslCert->MustGet(ctx);
    key = st->TransportEnc->SslKey->MustGet(ctx);
  });
  if (err) return commerr::Fail(err);
  return FileExists(cert) && FileExists(key);
}

void Restart(const Context& ctx) {
  auto restart = ctx_funcs::GetCtxValues(ctx)->Restart;
  // A request that fires after the run has stopped is dropped by the closed signal.
  // Ends early with the run, so it never outlives it.
  std::thread([ctx, restart] {
    if (ctx.WaitFor(std::chrono::seconds(1))) return;
    restart->Request();
  }).detach();
}

}  // namespace orvo::util
