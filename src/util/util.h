// Small server functions shared by several engines.
#pragma once

#include <string>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::util {

// Whether both files named by SslCert and SslKey exist and are not directories.
Result<bool> CertKeyExists(const Context& ctx);

// Asks the current run to restart one second from now; returns at once.
void Restart(const Context& ctx);

// Whether path names an existing file that is not a directory.
bool FileExists(const std::string& path);

}  // namespace orvo::util
