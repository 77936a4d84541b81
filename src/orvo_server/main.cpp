#include <cstdio>
#include <cstdlib>

#include "orvo_server/runloop.h"

int main() {
  int rc = orvo::server::Main();
  std::fflush(nullptr);
  // Threads of stopped services may still be unwinding; leave without running
  // static destructors under them.
  std::_Exit(rc);
}
