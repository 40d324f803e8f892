#include "app/contact_window.h"

#include <QVBoxLayout>

#include "base/localized.h"

namespace pelorin::app {

ContactWindow::ContactWindow(windows::ContactViewServices services) : services_(services) {
  setObjectName("contact");
  setWindowTitle(QString::fromStdString(L("Écrire au fondateur")));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The window follows the form's size (the thank-you view is shorter); the
  // user does not resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

ContactWindow::~ContactWindow() = default;

void ContactWindow::open() {
  using State = windows::ContactView::SendState;
  if (content_ && !isVisible() && content_->state() != State::sending) delete content_.data();
  if (!content_) {
    // The form's own "Annuler", "Fermer" and Escape close the window.
    content_ = new windows::ContactView(services_, [this] { close(); });
    layout()->addWidget(content_);
  }
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

}  // namespace pelorin::app
