/*
 * Gives Qt the program's names and loads Qt's own French texts. The two functions are independent,
 * but the translator comes back owned by the caller, and destroying it takes the texts out again.
 */
#include "app/qt_application.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>

#include "app/product_name.h"
#include "base/log.h"

namespace pelorin::app {

void nameApplication(bool lab) {
  const QString name = lab ? QString(kProductName) + " Lab" : QString(kProductName);
  QCoreApplication::setApplicationName(name);
  QGuiApplication::setApplicationDisplayName(kProductName);
}

std::unique_ptr<QTranslator> installQtFrench() {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto translator = std::make_unique<QTranslator>();
  // The program speaks French whatever the session's language.
  if (!translator->load("qtbase_fr", folder) || !QCoreApplication::installTranslator(translator.get())) {
    base::log("Qt: no French catalogue in " + folder.toStdString() + ": Qt's own texts stay in English");
    // A failed load skips the install, and returning here destroys the translator.
    return nullptr;
  }
  return translator;
}

}  // namespace pelorin::app
