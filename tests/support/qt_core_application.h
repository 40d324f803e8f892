#pragma once
// Header-only (the support library does not link Qt): a QCoreApplication for
// tests whose Qt objects need one, made once and kept for the process.
#include <openssl/crypto.h>

#include <QCoreApplication>

namespace pelorin::testing {

inline void ensureQtCoreApplication() {
  if (QCoreApplication::instance()) return;
  // This application lives until exit, and threads of Qt's (TLS included) end
  // only when it goes: libcrypto must not free its per-thread state at exit
  // under them, which it does from its exit handler, so it gets none.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  static int argc = 1;
  static char name[] = "pelorin_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

}  // namespace pelorin::testing
