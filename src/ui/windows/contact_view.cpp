/*
 * Builds the contact form and its thank-you view, and takes a message from typing to sending to
 * thanks or a failure notice. Both views are made once in the constructor; sync() shows one of
 * them and derives the buttons, notices and changing texts from kind_, state_ and the typed text.
 * A change of kind, text, e-mail address or state_ must therefore be followed by sync(). send()
 * checks the input and spawns sending(), which awaits the post and hands its result to finish().
 * The mail draft uses the same message() as the post but leaves state_ alone.
 */
#include "ui/windows/contact_view.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "base/localized.h"
#include "ui/kit/appearance.h"
#include "ui/kit/surfaces.h"
#include "ui/windows/symbols.h"

namespace pelorin::windows {

using kit::Ink;

namespace contact_form {

bool longEnough(const QString& text) {
  const QString trimmed = text.trimmed();
  // The finder starts at position 0, so each boundary it reaches ends one grapheme. "oui" gives 1,
  // 2, 3 and passes; "ok " is trimmed to "ok", gives 1, 2, then -1, and fails. Counting graphemes
  // keeps an emoji or accented letter made of several code units from counting more than once.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
  int count = 0;
  while (graphemes.toNextBoundary() != -1) {
    // Stops at the third grapheme, so a long message is not walked to its end on every keystroke.
    if (++count >= 3) return true;
  }
  return false;
}

bool emailLooksWrong(const QString& email) {
  // An empty address passes because the field is optional. This is only a hint at a typing slip:
  // "a@b" is flagged for its missing dot, while "a.b@c" passes, since the order of the two signs
  // is not looked at.
  return !email.isEmpty() && (!email.contains('@') || !email.contains('.'));
}

QString trimmedSpaces(const QString& text) {
  const auto space = [](QChar c) {
    const char16_t u = c.unicode();
    const bool lineBreak = (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
    return c.isSpace() && !lineBreak;
  };
  // For a text of spaces alone, begin runs up to end, the second loop has nothing left to do, and
  // the result is empty.
  qsizetype begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

}  // namespace contact_form

namespace {

std::string str(const QString& text) { return text.toStdString(); }

// From the e-mail field's edge to its text, as in the message box.
constexpr int kEmailTextMargin = 10;

// The send shortcut.
bool isSendKey(const QKeyEvent* key) {
  // Key_Enter is the one on the numeric keypad. Testing the flag rather than comparing the
  // modifiers lets Ctrl count even when others are held, as the keypad sets one itself.
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
         key->modifiers().testFlag(Qt::ControlModifier);
}

}  // namespace

// dismiss_ is called without a test by the buttons and keys, so the caller must pass a function
// that can be called.
ContactView::ContactView(ContactViewServices services, std::function<void()> dismiss, QWidget* parent)
    : PaperSheet(16, parent), services_(std::move(services)), dismiss_(std::move(dismiss)) {
  // Both answers are read once and hold for the view's life. They come before the widgets because
  // the failure and unavailable texts below are chosen by address_.
  server_ = Contact::endpoint(services_.info).has_value();
  address_ = Contact::supportAddress(services_.info).has_value();
  stack()->addLayout(sheetHeader(this, qs(L("Écrire au fondateur")),
                                 qs(L("Je m’appelle Evrad, je fais Orvanta seul et je lis chaque message moi-même. "
                                      "Une idée, un bug, une TV qui ne marche pas : dis-moi tout.")),
                                 kit::Doodle::pencil, 34, 2.3));

  // The form.
  form_ = new QWidget(this);
  auto* rows = new QVBoxLayout(form_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(12);

  picker_ = new SegmentedPicker(QString(), false, form_);
  std::vector<SegmentedPicker::Option> kinds;
  // Each option carries its kind as an int: onPick casts it back, and sync() hands the same number
  // to setCurrent().
  for (Contact::Kind kind : Contact::allKinds()) kinds.push_back({static_cast<int>(kind), qs(Contact::label(kind))});
  picker_->setOptions(kinds);
  picker_->onPick([this](int value) {
    kind_ = static_cast<Contact::Kind>(value);
    sync();
  });
  rows->addWidget(picker_);

  auto* editorPanel = new kit::SketchPanel({10, Ink::card(), Ink::line(), 1.4, 0, 91}, form_);
  editorPanel->setFixedHeight(150);
  // A grid lets the editor and the placeholder share cell 0, 0, so the label lies over the text
  // area.
  auto* editorLayout = new QGridLayout(editorPanel);
  editorLayout->setContentsMargins(8, 8, 8, 8);
  editor_ = new QPlainTextEdit(editorPanel);
  editor_->setFont(kit::kitFont(13, QFont::Normal));
  editor_->setFrameShape(QFrame::NoFrame);
  editor_->viewport()->setAutoFillBackground(false);
  editor_->setAutoFillBackground(false);
  // The typed text in the ink of the appearance in force, after each change too.
  const auto inkEditor = [this] {
    editor_->setStyleSheet(QString("QPlainTextEdit { background: transparent; color: %1; }")
                               .arg(Ink::line().resolved().name()));
  };
  inkEditor();
  // The editor is the connection's context object, so the connection ends when the editor is
  // destroyed.
  connect(&kit::appearanceNotice(), &kit::AppearanceNotice::changed, editor_, inkEditor);
  // Tab moves on to the next control instead of typing a tab character into the message.
  editor_->setTabChangesFocus(true);
  // The editor gets key presses before this view does, so the send shortcut has to be caught in
  // eventFilter().
  editor_->installEventFilter(this);
  editorLayout->addWidget(editor_, 0, 0);
  placeholder_ = plainLabel(QString(), kit::kitFont(13, QFont::Normal), Ink::soft(), editorPanel);
  placeholder_->setContentsMargins(5, 0, 5, 0);
  // The label lies on top of the editor; without this, a click on it would not reach the text
  // field.
  placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
  editorLayout->addWidget(placeholder_, 0, 0, Qt::AlignTop | Qt::AlignLeft);
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] { sync(); });
  rows->addWidget(editorPanel);

  email_ = new QLineEdit(form_);
  email_->setPlaceholderText(qs(L("Ton e-mail, pour que je puisse te répondre (facultatif)")));
  email_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  email_->setFont(kit::kitFont(13, QFont::Normal));
  // The message box's inner margin: its padding of 8 and the editor's own 4.
  email_->setTextMargins(kEmailTextMargin, 3, kEmailTextMargin, 3);
  followInk(email_);
  connect(email_, &QLineEdit::textChanged, this, [this] { sync(); });
  rows->addWidget(email_);

  warning_ = plainLabel(qs(L("Cette adresse e-mail semble incomplète.")), kit::kitFont(11, QFont::Normal),
                        Ink::signal(), form_);
  rows->addWidget(warning_);

  auto* detailsRow = new QHBoxLayout;
  detailsRow->setSpacing(8);
  details_ = new QCheckBox(form_);
  details_->setChecked(true);
  details_->setAccessibleName(qs(L("Joindre les infos techniques")));
  followInk(details_);
  // No sync() here, as nothing shown depends on this choice; message() reads it when the message
  // is built. The box starts checked to match the initial attachDetails_.
  connect(details_, &QCheckBox::toggled, this, [this](bool on) { attachDetails_ = on; });
  detailsRow->addWidget(details_, 0, Qt::AlignTop);
  auto* detailsTexts = new QVBoxLayout;
  detailsTexts->setSpacing(1);
  detailsTexts->addWidget(
      plainLabel(qs(L("Joindre les infos techniques")), kit::kitFont(12, QFont::Medium), Ink::line(), form_));
  detailsTexts->addWidget(plainLabel(qs(L("Versions de l’app et de macOS, type de Mac, mode de diffusion. Ni ton "
                                          "nom, ni celui de ta TV, ni ce qui est à l’écran.")),
                                     kit::kitFont(11, QFont::Normal), Ink::soft(), form_, true));
  detailsRow->addLayout(detailsTexts, 1);
  rows->addLayout(detailsRow);

  failure_ = new QWidget(form_);
  auto* failureRow = new QHBoxLayout(failure_);
  failureRow->setContentsMargins(0, 0, 0, 0);
  failureRow->setSpacing(6);
  failureRow->addWidget(new SymbolIcon(Symbol::exclamationTriangle, 12, Ink::signal(), failure_), 0, Qt::AlignTop);
  // The mail fallback is offered only where the build has an address.
  failureText_ = plainLabel(address_ ? qs(L("Le message n’est pas parti. Envoie-le depuis ton app Mail, il est déjà "
                                            "rédigé."))
                                     : qs(L("Le message n’est pas parti. Vérifie ta connexion, puis réessaie.")),
                            kit::kitFont(12, QFont::Normal), Ink::signal(), failure_, true);
  failureRow->addWidget(failureText_, 1);
  rows->addWidget(failure_);

  unavailable_ = plainLabel(address_ ? qs(L("Cette version ne peut pas envoyer le message elle-même : ouvre-le dans "
                                            "ton app de mail, il sera déjà rédigé."))
                                     : qs(L("Cette version ne peut pas envoyer de message.")),
                            kit::kitFont(12, QFont::Normal), Ink::soft(), form_, true);
  // server_ never changes after construction, so this is set once here and not in sync().
  unavailable_->setVisible(!server_);
  rows->addWidget(unavailable_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  cancel_ = new kit::SketchButton(qs(L("Annuler")), kit::SketchButton::Kind::quiet, false, form_);
  mail_ = new kit::SketchButton(qs(L("Ouvrir dans Mail")), kit::SketchButton::Kind::secondary, false, form_);
  // Made without a text: sync() gives it one according to state_.
  send_ = new kit::SketchButton(QString(), kit::SketchButton::Kind::primary, false, form_);
  connect(cancel_, &QAbstractButton::clicked, this, [this] { dismiss_(); });
  connect(mail_, &QAbstractButton::clicked, this, [this] { openInMail(); });
  connect(send_, &QAbstractButton::clicked, this, [this] { send(); });
  buttons->addWidget(cancel_);
  buttons->addWidget(mail_);
  buttons->addStretch(1);
  buttons->addWidget(send_);
  rows->addLayout(buttons);
  // On a line of its own under « Envoyer »: beside the mail fallback's
  // button the row would be wider than the sheet.
  if (std::optional<std::string> address = Contact::supportAddress(services_.info)) {
    auto* shown = plainLabel(qs(*address), kit::kitFont(11, QFont::Normal), Ink::soft(), form_);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    rows->addWidget(shown, 0, Qt::AlignRight);
  }
  stack()->addWidget(form_);

  // The thank-you view.
  thanks_ = new QWidget(this);
  auto* thanksStack = new QVBoxLayout(thanks_);
  thanksStack->setContentsMargins(0, 0, 0, 0);
  thanksStack->setSpacing(14);
  auto* thanksTitle = new QHBoxLayout;
  thanksTitle->setSpacing(6);
  thanksTitle->addWidget(new SymbolIcon(Symbol::checkmarkSeal, 14, Ink::accent(), thanks_));
  thanksTitle->addWidget(
      plainLabel(qs(L("Merci, ton message est bien arrivé !")), kit::kitFont(14, QFont::Medium), Ink::line(), thanks_),
      1);
  thanksStack->addLayout(thanksTitle);
  thanksLine_ = plainLabel(QString(), kit::kitFont(13, QFont::Normal), Ink::soft(), thanks_, true);
  thanksStack->addWidget(thanksLine_);
  auto* thanksButtons = new QHBoxLayout;
  again_ = new kit::SketchButton(qs(L("Écrire autre chose")), kit::SketchButton::Kind::quiet, false, thanks_);
  close_ = new kit::SketchButton(qs(L("Fermer")), kit::SketchButton::Kind::primary, false, thanks_);
  connect(again_, &QAbstractButton::clicked, this, [this] { writeAgain(); });
  connect(close_, &QAbstractButton::clicked, this, [this] { dismiss_(); });
  thanksButtons->addWidget(again_);
  thanksButtons->addStretch(1);
  thanksButtons->addWidget(close_);
  thanksStack->addLayout(thanksButtons);
  stack()->addWidget(thanks_);

  // Focus given to the view as a whole goes to the message box.
  setFocusProxy(editor_);
  // sync() touches widgets of both views, so its first call comes after all of them exist.
  sync();
}

ContactView::~ContactView() {
  // sending() resumes into this object through finish(), so a send still under way is cancelled
  // before the members go.
  if (task_) task_.cancel();
}

bool ContactView::canSend() const {
  // Only a send under way blocks another, so a failed one can be retried. The e-mail is not part
  // of this test: with "oui" and "a@b" this is true, yet send() and the button still refuse.
  return server_ && state_ != SendState::sending && contact_form::longEnough(editor_->toPlainText());
}

// The member's name hides the free function, hence the qualified call.
bool ContactView::emailLooksWrong() const { return contact_form::emailLooksWrong(email_->text()); }

Contact::Message ContactView::message() const {
  // The message loses spaces and line breaks at both ends, the address only its spaces.
  Contact::Message message{Contact::rawValue(kind_), str(editor_->toPlainText().trimmed()),
                           str(contact_form::trimmedSpaces(email_->text())), std::nullopt};
  if (attachDetails_) message.details = Contact::details(services_.telemetry.context(), &services_.model);
  return message;
}

void ContactView::send() {
  // The same condition that enables the button in sync(), repeated because the keyboard shortcut
  // calls send() directly.
  if (!canSend() || emailLooksWrong()) return;
  // From here canSend() is false, so a second press during the request does nothing.
  state_ = SendState::sending;
  // Takes the path of a success, signal included, without spawning a request.
  if (services_.smokeTest) {
    state_ = SendState::sent;
    sync();
    Json::Value payload(Json::objectValue);
    payload["kind"] = Contact::rawValue(kind_);
    services_.telemetry.signal("Contact.sent", payload, std::nullopt);
    return;
  }
  sync();
  // message() is evaluated now and passed by value, so edits made while the request runs do not
  // change what is sent. The handle is kept for the destructor to cancel.
  task_ = base::spawn(services_.queue, sending(message()), alive_);
}

base::Task<void> ContactView::sending(Contact::Message message) {
  const bool sent = co_await Contact::send(std::move(message), services_.http, services_.info);
  finish(sent);
}

void ContactView::finish(bool sent) {
  // After a failure the form stays with its text, ready for another try or, where the build has an
  // address, for the mail draft.
  state_ = sent ? SendState::sent : SendState::failed;
  sync();
  Json::Value payload(Json::objectValue);
  // The signal carries the kind alone, not the text or the address.
  payload["kind"] = Contact::rawValue(kind_);
  services_.telemetry.signal(sent ? "Contact.sent" : "Contact.failed", payload, std::nullopt);
}

void ContactView::openInMail() {
  const std::string operatingSystem = services_.system ? services_.system->operatingSystem() : std::string();
  // Without a support address there is no URL and nothing opens.
  if (std::optional<std::string> url = Contact::mailURL(message(), services_.info, operatingSystem)) {
    services_.opener.open(*url);
  }
}

void ContactView::writeAgain() {
  // Clearing a text emits textChanged, which runs sync() while state_ is still sent; the call
  // below, after the change of state, is the one that brings the form back. The kind, the address
  // and the details choice are kept.
  editor_->clear();
  state_ = SendState::editing;
  sync();
  editor_->setFocus(Qt::OtherFocusReason);
}

void ContactView::showEvent(QShowEvent* event) {
  PaperSheet::showEvent(event);
  // Once sent, the editor sits in the hidden form and should not take the focus.
  if (state_ != SendState::sent) editor_->setFocus(Qt::OtherFocusReason);
}

bool ContactView::eventFilter(QObject* watched, QEvent* event) {
  // The type test must come before the cast, which is valid only for key events. Enter without
  // Ctrl goes on to the editor and starts a new line.
  if (watched == editor_ && event->type() == QEvent::KeyPress && isSendKey(static_cast<QKeyEvent*>(event))) {
    send();
    // The key is consumed even when send() refuses, so the shortcut never adds a line break.
    return true;
  }
  return PaperSheet::eventFilter(watched, event);
}

void ContactView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    dismiss_();
    return;
  }
  if (isSendKey(event) && state_ != SendState::sent) {
    send();
    return;
  }
  // The thank-you view closes on Enter as it does with « Fermer ». Ctrl+Enter ends up here too,
  // since the test above lets it through once the message is sent.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && state_ == SendState::sent) {
    dismiss_();
    return;
  }
  PaperSheet::keyPressEvent(event);
}

void ContactView::sync() {
  const bool sent = state_ == SendState::sent;
  form_->setVisible(!sent);
  thanks_->setVisible(sent);
  picker_->setCurrent(static_cast<int>(kind_));
  placeholder_->setText(kind_ == Contact::Kind::problem ? qs(L("Ce qui s’est passé, et sur quelle TV…"))
                                                         : qs(L("Ton message…")));
  // Tests the raw text, not the trimmed one: a single typed space already hides the placeholder.
  placeholder_->setVisible(editor_->toPlainText().isEmpty());
  warning_->setVisible(emailLooksWrong());
  failure_->setVisible(state_ == SendState::failed);
  // Without a server the mail is the way; with one, only after a failed send.
  mail_->setVisible(address_ && (!server_ || state_ == SendState::failed));
  send_->setText(state_ == SendState::sending ? qs(L("Envoi…")) : qs(L("Envoyer")));
  send_->setEnabled(canSend() && !emailLooksWrong());
  const QString typed = email_->text();
  // A reply is promised only when an address was typed; the field keeps its text while the form is
  // hidden, so it can still be read here.
  thanksLine_->setText(typed.isEmpty() ? qs(L("Je le lis très vite."))
                                       : qs(L("Je te réponds à ", str(typed), ", en général sous 24 heures.")));
}

}  // namespace pelorin::windows
