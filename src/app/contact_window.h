#pragma once
// The window "contact", titled "Écrire au fondateur": it holds the form that
// writes to the maker and takes the form's size. Opening it while it shows
// brings it forward; opening it after it was closed starts a fresh form,
// unless a message is still on its way (closing never cancels a send).
#include <QPointer>
#include <QWidget>

#include "ui/windows/contact_view.h"

namespace pelorin::app {

class ContactWindow final : public QWidget {
 public:
  explicit ContactWindow(windows::ContactViewServices services);
  ~ContactWindow() override;

  // Show, raise and activate (the window registry's open("contact")).
  void open();
  // The current form; null before the first opening.
  windows::ContactView* content() const { return content_; }

 private:
  windows::ContactViewServices services_;
  QPointer<windows::ContactView> content_;
};

}  // namespace pelorin::app
