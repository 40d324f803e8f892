// How the program presents itself through Qt: its name, and Qt's own texts
// (the standard menus of text fields and scroll bars) in French.
#include "app/qt_application.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <memory>
#include <string>

#include "app/app_fixture.h"

namespace pelorin::app {
namespace {

// The menu's lines without their shortcuts, " / " between them.
std::string lines(const QMenu& menu) {
  QStringList texts;
  for (QAction* action : menu.actions()) {
    if (!action->isSeparator()) texts << action->text().section('\t', 0, 0);
  }
  return texts.join(" / ").toStdString();
}

TEST(QtApplication, QtsOwnMenusReadFrench) {
  test::widgetApplication();
  const std::unique_ptr<QTranslator> french = installQtFrench();
  ASSERT_NE(french, nullptr) << "Qt's French catalogue is installed with the other packages";
  QLineEdit field("Salon");
  const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
  EXPECT_EQ(lines(*menu), "&Annuler / &Rétablir / Co&uper / Cop&ier / Co&ller / Supprimer / Tout sélectionner");
  // The scroll bars' menu comes from the same catalogue.
  EXPECT_NE(QCoreApplication::translate("QScrollBar", "Scroll here"), "Scroll here");
}

TEST(QtApplication, NamedByTheProductsName) {
  test::widgetApplication();
  for (const bool lab : {false, true}) {
    nameApplication(lab);
    EXPECT_EQ(QCoreApplication::applicationName().toStdString(), lab ? "Orvanta Lab" : "Orvanta");
    EXPECT_EQ(QGuiApplication::applicationDisplayName().toStdString(), "Orvanta");
  }
}

}  // namespace
}  // namespace pelorin::app
