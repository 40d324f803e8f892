#pragma once
// How the program presents itself through Qt: the name desktops show for it
// (the tray item's title among others) and Qt's own texts in French.
#include <QTranslator>
#include <memory>

namespace pelorin::app {

// The application's name and display name: "Orvanta" (the lab's: "Orvanta Lab").
void nameApplication(bool lab);

// Installs Qt's French catalogue (standard menus, dialogs, scroll bars) from
// Qt's translations folder. The catalogue stays in force while the result
// lives; none when the catalogue is missing, which the log says.
std::unique_ptr<QTranslator> installQtFrench();

}  // namespace pelorin::app
