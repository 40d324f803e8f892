#pragma once
// The contact window's content: the form that writes to the maker, the
// thank-you view after a message went out, and the mail fallback after one
// did not.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <functional>
#include <memory>

#include "base/app_info.h"
#include "base/main_queue.h"
#include "base/task.h"
#include "model/cast_model.h"
#include "model/opt_in_telemetry.h"
#include "platform/http/http_client.h"
#include "platform/system/system_info.h"
#include "ui/kit/controls.h"
#include "ui/windows/contact.h"
#include "ui/windows/segmented_picker.h"
#include "ui/windows/sheet_parts.h"
#include "ui/windows/url_opener.h"

namespace pelorin::windows {

namespace contact_form {
// At least 3 user-perceived characters once whitespace and line breaks are
// trimmed at both ends.
bool longEnough(const QString& text);
// Not empty, and missing an "@" or a ".".
bool emailLooksWrong(const QString& email);
// Whitespace trimmed at both ends; line breaks stay.
QString trimmedSpaces(const QString& text);
}  // namespace contact_form

struct ContactViewServices {
  base::MainQueue& queue;
  CastModel& model;
  http::Client& http;
  const base::AppInfo& info;
  // Signals "Contact.sent" / "Contact.failed"; its context goes into the details.
  model::OptInTelemetry& telemetry;
  UrlOpener& opener;
  // Smoke runs thank at once and send nothing.
  bool smokeTest = false;
  // This computer's system, which the mail draft names; without it the
  // draft says Linux alone.
  const system::SystemInfo* system = nullptr;
};

class ContactView : public PaperSheet {
 public:
  enum class SendState { editing, sending, sent, failed };

  // `dismiss` closes the contact window.
  ContactView(ContactViewServices services, std::function<void()> dismiss, QWidget* parent = nullptr);
  ~ContactView() override;

  Contact::Kind kind() const { return kind_; }
  SendState state() const { return state_; }
  bool canSend() const;
  bool emailLooksWrong() const;
  // The message as it would be sent now (details read now).
  Contact::Message message() const;

  // Starts sending (main queue); ignored unless the send button is enabled.
  void send();

  SegmentedPicker* kindPicker() const { return picker_; }
  QPlainTextEdit* editor() const { return editor_; }
  QLabel* placeholder() const { return placeholder_; }
  QLineEdit* emailField() const { return email_; }
  QWidget* emailWarning() const { return warning_; }
  QCheckBox* detailsBox() const { return details_; }
  QWidget* failureNotice() const { return failure_; }
  QLabel* failureText() const { return failureText_; }
  // Why "Envoyer" stays off in a build without a contact server.
  QLabel* sendUnavailable() const { return unavailable_; }
  kit::SketchButton* cancelButton() const { return cancel_; }
  kit::SketchButton* mailButton() const { return mail_; }
  kit::SketchButton* sendButton() const { return send_; }
  QWidget* form() const { return form_; }
  QWidget* thanks() const { return thanks_; }
  QLabel* thanksLine() const { return thanksLine_; }
  kit::SketchButton* againButton() const { return again_; }
  kit::SketchButton* closeButton() const { return close_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  base::Task<void> sending(Contact::Message message);
  void finish(bool sent);
  void openInMail();
  void writeAgain();
  void sync();

  ContactViewServices services_;
  std::function<void()> dismiss_;
  Contact::Kind kind_ = Contact::Kind::idea;
  SendState state_ = SendState::editing;
  bool attachDetails_ = true;
  base::Handle<void> task_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  QWidget* form_;
  SegmentedPicker* picker_;
  QPlainTextEdit* editor_;
  InkLabel* placeholder_;
  QLineEdit* email_;
  QWidget* warning_;
  QCheckBox* details_;
  QWidget* failure_;
  InkLabel* failureText_;
  InkLabel* unavailable_;
  // What the build offers: a post to the server, a mail to the address.
  bool server_;
  bool address_;
  kit::SketchButton* cancel_;
  kit::SketchButton* mail_;
  kit::SketchButton* send_;
  QWidget* thanks_;
  InkLabel* thanksLine_;
  kit::SketchButton* again_;
  kit::SketchButton* close_;
};

}  // namespace pelorin::windows
