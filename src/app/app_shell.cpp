/*
 * Finds the open sheets afresh from Qt's top-level widgets at each call, so no list of them has to
 * be kept in step, and turns the quit's requests into Qt, single-instance and telemetry calls.
 */
#include "app/app_shell.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "app/single_instance.h"
#include "base/task.h"

namespace pelorin::app {
namespace {

// Holds guarded pointers: rejecting one sheet can delete another in the list, whose entry then
// reads as null.
std::vector<QPointer<QDialog>> openSheets() {
  std::vector<QPointer<QDialog>> sheets;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (dialog && dialog->isVisible() && dialog->windowModality() == Qt::WindowModal) sheets.emplace_back(dialog);
  }
  return sheets;
}

}  // namespace

QDialog* attachedSheet(QWidget& window) {
  for (auto& sheet : openSheets()) {
    if (sheet && sheet->parentWidget() == &window) return sheet;
  }
  return nullptr;
}

bool AppShell::sheetOpen() const { return !openSheets().empty(); }

void AppShell::dismissSheets() {
  // Listeners run before the sheets are collected, so a sheet that a listener closes is no longer
  // in the list.
  for (auto& listener : listeners_) listener();
  for (auto& sheet : openSheets()) {
    if (sheet) sheet->reject();
  }
}

void AppShell::quitStarted() {
  if (instance_) instance_->close();
}

void AppShell::exit(int status) { QCoreApplication::exit(status); }

std::function<void()> TelemetryFlush::flush(std::function<void()> done) {
  auto handle = base::spawn(queue_, telemetry_.flush());
  handle.onDone(std::move(done));
  // The returned function keeps its own copy of the handle, so the flush can be cancelled after
  // this call has returned.
  return [handle]() mutable { handle.cancel(); };
}

}  // namespace pelorin::app
