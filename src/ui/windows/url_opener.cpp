#include "ui/windows/url_opener.h"

#include <QDesktopServices>
#include <QUrl>

namespace pelorin::windows {

bool DesktopUrlOpener::open(const std::string& url) {
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

}  // namespace pelorin::windows
