/*
 * Shows three steps towards the screen-capture permission and follows its state until the sheet
 * closes or the application relaunches. The first show calls start, which schedules a poll; each
 * pass either finds the permission, or probes for the next launch and schedules the next poll. A
 * grant leads through a refresh of the sources to closing, or to relaunchSoon when no display is
 * listed. The flags asked_, granted_ and needsRelaunch_ hold the whole state, and sync must follow
 * a change to them to redraw it. cancel ends all of this for good. With the sharing dialog nothing
 * is polled and the sheet only explains.
 */
#include "ui/windows/permission_guide.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "base/localized.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/surfaces.h"

namespace pelorin::windows {

using kit::Ink;

namespace {

// The numbered square of a step; its number fades out once the step is done.
class StepBadge final : public QWidget {
 public:
  StepBadge(int number, QWidget* parent) : QWidget(parent), number_(number) {
    setFixedSize(28, 24);
    check_ = new kit::DrawnDoodle(kit::Doodle::check, 16, Ink::accent(), 2.6, false, 0.32, this);
    check_->setGeometry(QRect(QPoint(), check_->sizeHint()).translated(14 - check_->sizeHint().width() / 2,
                                                                         12 - check_->sizeHint().height() / 2));
  }
  void setDone(bool done) {
    // sync passes the value for each step every time, so an unchanged one must cost nothing.
    if (done == done_) return;
    done_ = done;
    check_->setDrawnVisible(done);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen((done_ ? Ink::accent() : Ink::line()).resolved(), 1.2));
    // The inset of 0.6 is half the pen width of 1.2, which keeps the outline's outer edge inside
    // the widget.
    painter.drawPath(kit::SketchPanel::continuousRoundedRect(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6), 6));
    if (done_) return;
    painter.setFont(kit::kitFont(10.32, QFont::Medium, true));
    painter.setPen(Ink::line().resolved());
    painter.drawText(rect(), Qt::AlignCenter, kit::StepHeader::numberText(number_));
  }

 private:
  int number_;
  bool done_ = false;
  kit::DrawnDoodle* check_;
};

}  // namespace

// The widgets belong to their Qt parents; a step only points to them. The place in steps_ gives
// the number: index 0 is step 1.
struct PermissionGuide::Step {
  QWidget* row;
  StepBadge* badge;
  kit::MarkerHighlight* marker;
  bool done = false;
};

PermissionGuide::PermissionGuide(PermissionGuideServices services, std::function<void()> close, QWidget* parent)
    : PaperSheet(18, parent),
      services_(std::move(services)),
      close_(std::move(close)),
      self_(std::make_shared<PermissionGuide*>(this)) {
  // Read from services_, because the parameter has already been moved from.
  const bool dialog = services_.sharingDialog;
  const QString detail =
      dialog ? qs(L("Le système te demande, dans sa propre fenêtre de partage d’écran, quel écran ou quelle fenêtre "
                    "Orvanta peut montrer sur la télé. Rien ne quitte ton réseau."))
             : qs(L("macOS demande ton accord pour que Orvanta montre ton écran sur la télé. Rien ne quitte ton "
                    "réseau."));
  stack()->addLayout(sheetHeader(this, qs(L("Une autorisation, une seule fois")), detail, kit::Doodle::lock, 36, 2.4));

  auto* panel = new kit::SketchPanel({12, Ink::card(), Ink::line(), 1.6, 0, 71}, this);
  auto* rows = new QVBoxLayout(panel);
  rows->setContentsMargins(14, 14, 14, 14);
  rows->setSpacing(12);
  const auto step = [&](int number, const QString& title, const QString& detail) {
    auto* row = new QWidget(panel);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* badge = new StepBadge(number, row);
    layout->addWidget(badge, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = plainLabel(title, kit::kitFont(14, QFont::Medium), Ink::line(), row);
    // Maximum keeps the label from growing past its text; the highlight below is made for this
    // label.
    titleLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    texts->addWidget(titleLabel, 0, Qt::AlignLeft);
    texts->addWidget(plainLabel(detail, kit::kitFont(12, QFont::Normal), Ink::soft(), row, true));
    layout->addLayout(texts, 1);
    row->setAccessibleName(title);
    rows->addWidget(row);
    steps_.push_back(std::make_unique<Step>(Step{row, badge, kit::markerHighlight(titleLabel, false, number)}));
  };
  if (dialog) {
    step(1, qs(L("Réponds au système")),
         qs(L("Quand la diffusion démarre, choisis dans sa fenêtre l’écran ou la fenêtre à montrer, puis clique sur "
              "« Partager ».")));
    step(2, qs(L("C’est retenu")),
         qs(L("Orvanta garde ton choix : la prochaine diffusion de la même source ne demande plus rien.")));
    step(3, qs(L("Refusé par erreur ?")),
         qs(L("Relance la diffusion et choisis l’écran dans la fenêtre du système. Pour qu’il repose la question, "
              "efface le choix gardé dans le magasin d’autorisations du bureau.")));
  } else {
    step(1, qs(L("Réponds à macOS")),
         qs(L("Dans sa fenêtre, clique sur « Ouvrir Réglages Système » : c’est ce clic qui ajoute Orvanta à la "
              "liste.")));
    step(2, "Active Orvanta",  // fixed text, never translated
         qs(L("Dans « Enregistrement de l’écran et audio système », allume l’interrupteur à côté de Orvanta. Absent "
              "de la liste ? Ajoute-le avec le bouton +.")));
    step(3, qs(L("Reviens ici")),
         qs(L("Si macOS propose « Quitter et rouvrir », accepte : Orvanta se relance tout seul.")));
  }
  stack()->addWidget(panel);

  auto* statusLine = new QWidget(this);
  // The line keeps its height in the waiting state, when its icons are hidden and its text is
  // empty.
  statusLine->setMinimumHeight(20);
  auto* status = new QHBoxLayout(statusLine);
  status->setContentsMargins(0, 0, 0, 0);
  status->setSpacing(8);
  status->addStretch(1);
  // The order is fixed by sync: 0 for relaunching, 1 for granted, 2 for asked. Waiting shows none
  // of them.
  statusIcons_[0] = new kit::DoodleIcon(kit::Doodle::refresh, 16, Ink::accent(), 2.0, 1, false, statusLine);
  statusIcons_[1] = new kit::DrawnDoodle(kit::Doodle::check, 16, Ink::accent(), 2.6, true, 0.32, statusLine);
  statusIcons_[2] = new kit::ScribbleSpinner(15, Ink::accent(), statusLine);
  for (QWidget* icon : statusIcons_) status->addWidget(icon);
  statusText_ = plainLabel(QString(), kit::kitFont(12, QFont::Normal), Ink::line(), statusLine);
  status->addWidget(statusText_);
  status->addStretch(1);
  stack()->addWidget(statusLine);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  later_ = new kit::SketchButton(qs(L("Plus tard")), kit::SketchButton::Kind::quiet, false, this);
  relaunchLink_ = linkButton(qs(L("Déjà activé ? Relancer")), 12, this);
  primary_ = new kit::SketchButton(QString(), kit::SketchButton::Kind::primary, false, this);
  connect(later_, &QAbstractButton::clicked, this, [this] {
    // Cancelling first takes the pending timers away, so no delayed close or relaunch follows the
    // user's own.
    cancel();
    close_();
  });
  connect(relaunchLink_, &QAbstractButton::clicked, this, [this] { services_.relaunch(); });
  connect(primary_, &QAbstractButton::clicked, this, [this] { primaryAction(); });
  buttons->addWidget(later_);
  buttons->addWidget(relaunchLink_);
  buttons->addStretch(1);
  buttons->addWidget(primary_);
  stack()->addLayout(buttons);

  setFocusPolicy(Qt::StrongFocus);
  // Must come last, since it writes to the step rows, icons, text and buttons created above.
  sync();
}

// Timer tasks capture the guide directly, so they have to leave the queue before it is gone.
// Unless cancel ran earlier, the queue, the model and the access object must still exist here.
PermissionGuide::~PermissionGuide() { cancel(); }

PermissionGuide::State PermissionGuide::state() const {
  // Tested before granted_, because both are set when a relaunch is due.
  if (needsRelaunch_) return State::relaunching;
  if (granted_) return State::granted;
  return asked_ ? State::asked : State::waiting;
}

// After asking, only step 1 is done. A grant completes all three, but a due relaunch leaves step 3
// open.
bool PermissionGuide::stepDone(int number) const {
  switch (number) {
    case 1:
      return asked_ || granted_;
    case 2:
      return granted_;
    case 3:
      return granted_ && !needsRelaunch_;
    default:
      return false;
  }
}

void PermissionGuide::showEvent(QShowEvent* event) {
  PaperSheet::showEvent(event);
  start();
}

void PermissionGuide::hideEvent(QHideEvent* event) {
  PaperSheet::hideEvent(event);
  // Spontaneous hides come from the window system, as when the window is minimised, and leave the
  // polling alone. Any other hide ends the guide: start does nothing after a cancel, even if the
  // sheet is shown again.
  if (!event->spontaneous()) cancel();
}

void PermissionGuide::start() {
  if (started_ || cancelled_) return;
  started_ = true;
  // The dialog comes with the next cast; until then there is nothing to see.
  if (services_.sharingDialog) return;
  // The system's own prompt; its answer shows only in a later check.
  if (!services_.smokeTest && !services_.access.preflight()) services_.access.request();
  // The first check comes after a full pause, so the sheet opens in its waiting state even with
  // the permission present.
  schedulePoll();
}

void PermissionGuide::schedulePoll() {
  if (cancelled_ || granted_) return;
  pollTimer_ = services_.queue.postAfter(kPoll, [this] {
    // A non-zero id means a pause is running, and cancel relies on that, so it is cleared before
    // the pass begins.
    pollTimer_ = 0;
    pass();
  });
}

// One check with three outcomes: permitted now, permitted for a fresh launch, or not yet. Only the
// last one schedules another poll.
void PermissionGuide::pass() {
  if (services_.access.preflight()) {
    granted_ = true;
    sync();
    services_.model.setPermitted(true);
    services_.model.refreshSources();
    // A refresh that has already ended would send no later notification to wait for, so the result
    // is used at once.
    if (!services_.model.loading()) {
      sourcesRefreshed();
      return;
    }
    refreshWatch_ = std::make_unique<ModelWatch>(services_.model, [this] {
      if (services_.model.loading() || !refreshWatch_) return;
      // Dropped outside the model's own notification.
      services_.queue.post([weak = std::weak_ptr<PermissionGuide*>(self_)] {
        auto self = weak.lock();
        // Several writes may end the same refresh; the first one counts.
        if (!self || !(*self)->refreshWatch_) return;
        (*self)->refreshWatch_.reset();
        (*self)->sourcesRefreshed();
      });
    });
    return;
  }
  // One probe at a time: the next pause starts only once it has answered.
  services_.grantedForNextLaunch([weak = std::weak_ptr<PermissionGuide*>(self_)](bool next) {
    auto self = weak.lock();
    if (!self) return;
    PermissionGuide& guide = **self;
    // cancel cannot recall a probe that is already out, so its answer is dropped here.
    if (guide.cancelled_) return;
    if (!next) {
      guide.schedulePoll();
      return;
    }
    // The model is not told of the permission here, since the answer concerns a fresh launch and
    // not this process.
    guide.granted_ = true;
    guide.relaunchSoon();
  });
}

void PermissionGuide::sourcesRefreshed() {
  if (cancelled_) return;
  // A permission without a single listed display is treated as one that only a relaunch will make
  // usable.
  if (services_.model.displays().empty()) {
    relaunchSoon();
    return;
  }
  // The delay of 1.2 seconds leaves the granted state on screen long enough to be seen.
  closeTimer_ = services_.queue.postAfter(kCloseDelay, [this] {
    closeTimer_ = 0;
    close_();
  });
}

void PermissionGuide::relaunchSoon() {
  needsRelaunch_ = true;
  sync();
  // A smoke run pictures the state; it never starts another copy.
  if (services_.smokeTest) return;
  relaunchTimer_ = services_.queue.postAfter(kRelaunchDelay, [this] {
    relaunchTimer_ = 0;
    services_.relaunch();
  });
}

void PermissionGuide::cancel() {
  if (cancelled_) return;
  // Set before anything else, so a nested call returns at once and no new poll can be scheduled.
  cancelled_ = true;
  // Read before the loop below sets the ids to zero. With a probe out instead of a pause, there is
  // no last look.
  const bool pausing = pollTimer_ != 0;
  for (base::MainQueue::TimerId* timer : {&pollTimer_, &closeTimer_, &relaunchTimer_}) {
    if (*timer != 0) services_.queue.cancel(*timer);
    *timer = 0;
  }
  refreshWatch_.reset();
  // The pass whose pause was cut short still looks once; it only records
  // what it sees, and never closes, probes or relaunches.
  if (pausing && services_.access.preflight()) {
    granted_ = true;
    services_.model.setPermitted(true);
    sync();
  }
}

void PermissionGuide::primaryAction() {
  if (services_.sharingDialog) {
    // Nothing is kept refused here: the next cast asks in the system's
    // dialog again, so a cast may start.
    cancel();
    services_.model.setPermitted(true);
    close_();
    return;
  }
  switch (state()) {
    case State::relaunching:
      services_.relaunch();
      return;
    case State::granted:
      // Takes the pending close timer off the queue, so close_ is not called a second time.
      cancel();
      close_();
      return;
    case State::waiting:
    case State::asked:
      // Only records that the user was sent to the settings; the polling begun in start notices
      // the answer. The step counts as asked even where there is no settings address to open.
      asked_ = true;
      sync();
      if (!services_.settingsUrl.empty()) services_.opener.open(services_.settingsUrl);
      return;
  }
}

void PermissionGuide::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // No default button while relaunching.
    if (state() != State::relaunching) primaryAction();
    // Return and Enter stop here in every state, also while relaunching; other keys go on to
    // PaperSheet.
    return;
  }
  PaperSheet::keyPressEvent(event);
}

// Rebuilds what the sheet shows from the flags alone and changes none of them, so it can be called
// at any time once the widgets exist.
void PermissionGuide::sync() {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    Step& step = *steps_[i];
    const bool done = stepDone(static_cast<int>(i) + 1);
    step.badge->setDone(done);
    // A step may have no highlight, so the pointer is tested first.
    if (step.marker) step.marker->setOn(done);
    step.row->setAccessibleDescription(done ? qs(L("Fait")) : qs(L("À faire")));
  }
  const State shown = state();
  statusIcons_[0]->setVisible(shown == State::relaunching);
  statusIcons_[1]->setVisible(shown == State::granted);
  statusIcons_[2]->setVisible(shown == State::asked);
  switch (shown) {
    case State::relaunching:
      statusText_->setFont(kit::kitFont(12, QFont::Normal));
      statusText_->setInk(Ink::line());
      statusText_->setText(qs(L("Accord reçu ! Orvanta redémarre pour l’appliquer…")));
      break;
    case State::granted:
      statusText_->setFont(kit::kitFont(13, QFont::Medium));
      statusText_->setInk(Ink::line());
      statusText_->setText(qs(L("C’est bon, tout est prêt !")));
      break;
    case State::asked:
      statusText_->setFont(kit::kitFont(12, QFont::Normal));
      statusText_->setInk(Ink::soft());
      statusText_->setText(qs(L("En attente de ton accord dans les réglages…")));
      break;
    case State::waiting:
      statusText_->clear();
      break;
  }
  // Offered only between asking and the grant. With the sharing dialog asked_ stays false, so the
  // link stays hidden.
  relaunchLink_->setVisible(asked_ && !granted_);
  // With the sharing dialog, « Compris » is the only button left.
  later_->setVisible(!services_.sharingDialog);
  if (services_.sharingDialog) {
    primary_->setText(qs(L("Compris")));
    return;
  }
  primary_->setText(shown == State::relaunching ? qs(L("Relancer Orvanta"))
                    : shown == State::granted   ? qs(L("Continuer"))
                                                : qs(L("Ouvrir les réglages")));
}

}  // namespace pelorin::windows
