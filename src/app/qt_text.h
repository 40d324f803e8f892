#pragma once
// The model's texts are UTF-8 std::strings; Qt's widgets take QStrings.
#include <QString>
#include <string>

namespace pelorin::app {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace pelorin::app
