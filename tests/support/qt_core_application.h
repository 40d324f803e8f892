#pragma once
// Header-only (the support library does not link Qt): a QCoreApplication for
// tests whose Qt objects need one, made once and kept for the process.
#include <QCoreApplication>

namespace pelorin::testing {

inline void ensureQtCoreApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "pelorin_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

}  // namespace pelorin::testing
