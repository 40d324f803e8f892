/*
 * Builds two cards and a switch row, and brings them up to date at each refresh. The cards share
 * one kind of menu button: a refresh hands it a label and a list of entries, and a picked line
 * hands its value string back to the card's handler, which turns it into a model write. The
 * handlers leave the widgets alone, so what is shown settles at the next refresh, from whatever
 * the snapshot then holds. The constructors leave the menus without lines, so a card needs a first
 * refresh before it can be used.
 */
#include "app/cast_menu_sections.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QActionGroup>
#include <QMenu>
#include <QVBoxLayout>

#include "app/qt_text.h"
#include "base/localized.h"
#include "model/cast_model.h"
#include "ui/kit/appearance.h"
#include "ui/kit/widget_look.h"

namespace pelorin::app {
namespace {

using kit::Ink;

QLabel* plain(const QString& text, const QFont& font, const kit::InkColor& color) {
  return inkedLabel(text, font, color);
}

}  // namespace

// The label comes back without a parent: the caller has to put it in a layout or under a widget,
// which then owns it.
QLabel* inkedLabel(const QString& text, const QFont& font, const kit::InkColor& color) {
  auto* label = new QLabel;
  // Set before the text, so that a name holding markup is shown letter for letter instead of being
  // guessed to be rich text.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  label->setText(text);
  return ink(label, color);
}

void inkPalette(QWidget* widget, const kit::InkColor& color) {
  auto paint = [widget, color] {
    // Starts from the widget's present palette, so the roles not named here keep their colours.
    QPalette palette = widget->palette();
    // Disabled (a locked menu), the text is dimmed.
    kit::setInk(palette, color, {QPalette::WindowText, QPalette::ButtonText});
    widget->setPalette(palette);
  };
  paint();
  // The widget is the connection's context, so the connection ends with it and the lambda never
  // runs on a deleted widget. A second call on the same widget adds a connection; they run in
  // order, so the later colour wins.
  QObject::connect(&kit::appearanceNotice(), &kit::AppearanceNotice::changed, widget, paint);
}

// ---- PanelMenuButton ----

PanelMenuButton::PanelMenuButton(const QString& accessibleName, const QFont& font, QWidget* parent)
    : QToolButton(parent) {
  setAutoRaise(true);
  setPopupMode(QToolButton::InstantPopup);
  setToolButtonStyle(Qt::ToolButtonTextOnly);
  setFont(font);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(accessibleName);
  inkPalette(this, Ink::line());
  setMenu(new QMenu(this));
}

void PanelMenuButton::setLabel(const std::string& text) {
  // Until the first setEntries the text is set even when it equals label_, which starts empty.
  // After that an unchanged label costs nothing.
  if (built_ && text == label_) return;
  label_ = text;
  const QString whole = qs(menu::actionText(text));
  setText(fontMetrics().elidedText(whole, Qt::ElideMiddle, kLongestLabel));
  setAccessibleDescription(qs(text));
  setToolTip(qs(text).toHtmlEscaped());
}

void PanelMenuButton::setEntries(const std::vector<menu::MenuEntry>& entries,
                                 const std::function<void(QMenu&)>& extra) {
  // built_ matters for a first list that is empty: it equals the initial entries_, and without the
  // flag the lines of `extra` would never be added.
  if (built_ && entries == entries_) {
    // Choosing the current line again, or a choice the model did not take,
    // leaves the marks as the entries say.
    for (const auto& [line, index] : choiceLines_) line->setChecked(entries_[index].checked);
    return;
  }
  built_ = true;
  entries_ = entries;
  QMenu& list = *menu();
  // Clearing deletes the lines the menu owns, those of `extra` included, so they don't pile up
  // over rebuilds. The pointers in choiceLines_ dangle from here until it is cleared below.
  list.clear();
  delete choices_;
  choiceLines_.clear();
  choices_ = new QActionGroup(this);
  choices_->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
  const QFontMetrics metrics(list.font());
  // The index is kept with each markable line because dividers and sections take up entries
  // without having one. For a section followed by two choices, choiceLines_ holds indexes 1 and 2,
  // not 0 and 1.
  for (std::size_t index = 0; index < entries_.size(); ++index) {
    const menu::MenuEntry& entry = entries_[index];
    const QString text = metrics.elidedText(qs(menu::actionText(entry.text)), Qt::ElideMiddle, 320);
    switch (entry.kind) {
      case menu::MenuEntry::Kind::divider:
        list.addSeparator();
        break;
      case menu::MenuEntry::Kind::section: {
        // A plain entry, not a section: some styles drop section titles.
        list.addSeparator();
        QAction* title = list.addAction(text);
        title->setEnabled(false);
        break;
      }
      case menu::MenuEntry::Kind::text: {
        QAction* line = list.addAction(text);
        if (entry.checked) {
          // A checked line that is no choice (a custom size): it carries the
          // menu's one mark and keeps it.
          line->setCheckable(true);
          choices_->addAction(line);
          line->setChecked(true);
          choiceLines_.emplace_back(line, index);
        } else {
          // An unchecked text is only there to be read: it can't be picked and has no mark to
          // restore.
          line->setEnabled(false);
        }
        break;
      }
      case menu::MenuEntry::Kind::choice: {
        QAction* choice = list.addAction(text);
        choice->setCheckable(true);
        choices_->addAction(choice);
        // The line is already in the exclusive group, so checking it unchecks the one before.
        // Should two entries be checked, the last keeps the mark.
        choice->setChecked(entry.checked);
        choiceLines_.emplace_back(choice, index);
        choice->setToolTip(qs(entry.text).toHtmlEscaped());
        // Copied, because `entry` refers into entries_, which the next rebuild replaces while the
        // handler needs its own string.
        const std::string value = entry.value;
        connect(choice, &QAction::triggered, this, [this, value] {
          // choose_ is looked up at the click, so onChoice may be called before or after the lines
          // are built, and a new handler serves existing lines too.
          if (choose_) choose_(value);
        });
        break;
      }
    }
  }
  if (extra) extra(list);
}

// ---- DestinationCard ----

DestinationCard::DestinationCard(CastModel& model, QWidget* parent)
    : kit::SketchPanel({10, Ink::card(), Ink::line(), 1.8, 0, 37}, parent), model_(model) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 9, 12, 9);
  row->setSpacing(10);
  row->addWidget(new kit::DoodleIcon(kit::Doodle::tv, 22, Ink::line(), 2), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  texts->addWidget(plain(qs(L("DIFFUSER SUR")), kit::kitFont(10.32, QFont::Medium, true), Ink::soft()));
  menu_ = new PanelMenuButton(qs(L("Télé")), kit::kitFont(14, QFont::Medium));
  // The value goes to the model as it stands, while PictureCard first parses its own.
  menu_->onChoice([this](const std::string& id) { model_.choose(id); });
  texts->addWidget(menu_, 0, Qt::AlignLeft);
  note_ = plain({}, kit::kitFont(11, QFont::Normal), Ink::soft());
  note_->setWordWrap(true);
  texts->addWidget(note_);
  row->addLayout(texts, 1);
  search_ = new kit::SketchButton({}, kit::SketchButton::Kind::quiet);
  search_->setDoodle(kit::Doodle::refresh);
  const QString searchName = qs(L("Chercher les télés"));
  search_->setToolTip(searchName.toHtmlEscaped());
  search_->setAccessibleName(searchName);
  connect(search_, &QAbstractButton::clicked, this, [this] {
    // At once and in this order: the menu empties now, TVs come back as found.
    CastDiscovery& discovery = model_.discovery();
    discovery.stop();
    discovery.setDevices({});
    discovery.start();
  });
  row->addWidget(search_, 0, Qt::AlignVCenter);
}

void DestinationCard::refresh(const MenuSnapshot& s) {
  menu_->setLabel(menu::destinationName(s));
  menu_->setEntries(menu::destinationEntries(s));
  menu_->setEnabled(!menu::destinationDisabled(s));
  search_->setEnabled(!menu::deviceLocked(s));
  const auto note = menu::destinationNote(s);
  // With no note the label is hidden and keeps its old text, which is replaced before it shows
  // again.
  note_->setVisible(note.has_value());
  if (note) note_->setText(qs(*note));
}

// ---- PictureCard ----

PictureCard::PictureCard(CastModel& model, std::function<void()> openMain, QWidget* parent)
    : kit::SketchPanel({10, Ink::card(), Ink::soft(), 1.4, 0, 47}, parent),
      model_(model),
      openMain_(std::move(openMain)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 9, 12, 9);
  priority_ = new PanelMenuButton(qs(L("Priorité")), kit::kitFont(12, QFont::Medium));
  priority_->onChoice([this](const std::string& raw) {
    // A value that doesn't parse to a priority is dropped without a model write; the quality
    // handler below does the same.
    if (auto priority = castPriority(raw)) model_.setPriority(*priority);
  });
  row->addWidget(priority_);
  row->addStretch(1);
  image_ = new PanelMenuButton(qs(L("Image")), kit::kitFont(12, QFont::Medium));
  image_->onChoice([this](const std::string& raw) {
    if (auto quality = VideoQuality::fromRawValue(raw)) model_.setQuality(*quality);
  });
  row->addWidget(image_);
}

void PictureCard::refresh(const MenuSnapshot& s) {
  priority_->setLabel(menu::priorityTitle(s.priority));
  priority_->setEntries(menu::priorityEntries(s));
  image_->setLabel(menu::qualityShortText(s.quality));
  // The extra line is outside the choice group: it carries no mark and doesn't go through
  // onChoice. It is added only on a rebuild, so it must not depend on anything in the snapshot
  // that the entries don't reflect.
  image_->setEntries(menu::qualityEntries(s), [this](QMenu& list) {
    list.addSeparator();
    QAction* custom = list.addAction(qs(L("Personnaliser dans l’app…")));
    connect(custom, &QAction::triggered, this, [this] {
      // openMain_ may be empty; the line then does nothing.
      if (openMain_) openMain_();
    });
  });
  priority_->setEnabled(!s.settingsLocked);
  image_->setEnabled(!s.settingsLocked);
}

// ---- SwitchRow ----

SwitchRow::SwitchRow(const QString& title, const QString& explanation, const QString& switchName,
                     std::function<void(bool)> write, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(plain(title, kit::kitFont(12, QFont::Medium), Ink::line()));
  QLabel* words = plain(explanation, kit::kitFont(10, QFont::Normal), Ink::soft());
  words->setWordWrap(true);
  texts->addWidget(words);
  row->addLayout(texts, 1);
  toggle_ = new QCheckBox;
  toggle_->setAccessibleName(switchName);
  // Only the user's clicks write; a refresh sets the state without writing.
  connect(toggle_, &QAbstractButton::clicked, this, [write = std::move(write)](bool on) { write(on); });
  row->addWidget(toggle_, 0, Qt::AlignVCenter);
}

void SwitchRow::refresh(bool on, bool enabled) {
  // setChecked doesn't emit clicked, so this can't loop back into `write`. It also undoes a click
  // whose value the caller's state didn't take.
  toggle_->setChecked(on);
  toggle_->setEnabled(enabled);
}

}  // namespace pelorin::app
