#pragma once
// The sheet that walks the user through the screen-capture permission: it
// lets the system ask once, then checks every second; once the permission is
// there it closes itself, or relaunches the application when only a fresh
// launch would see it or no display is listed yet.
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "model/cast_model.h"
#include "platform/screen_access/screen_access.h"
#include "ui/kit/controls.h"
#include "ui/windows/sheet_parts.h"
#include "ui/windows/url_opener.h"

namespace pelorin::windows {

struct PermissionGuideServices {
  base::MainQueue& queue;
  CastModel& model;
  screen_access::ScreenAccess& access;
  // Answers on the main queue whether a fresh launch would be permitted.
  std::function<void(std::function<void(bool)>)> grantedForNextLaunch;
  // Quits and starts the application again.
  std::function<void()> relaunch;
  UrlOpener& opener;
  // The desktop's privacy settings; empty where there is none to open.
  std::string settingsUrl;
  // Smoke runs never let the system ask.
  bool smokeTest = false;
  // The desktop asks in its own screen-sharing dialog each time a cast
  // starts (a Wayland session): nothing to poll, the guide only explains.
  bool sharingDialog = false;
};

class PermissionGuide : public PaperSheet {
 public:
  enum class State { waiting, asked, granted, relaunching };

  static constexpr base::Duration kPoll = std::chrono::seconds(1);
  static constexpr base::Duration kCloseDelay = std::chrono::milliseconds(1200);
  static constexpr base::Duration kRelaunchDelay = std::chrono::milliseconds(1500);

  // `close` closes the presenting sheet. Every opening starts waiting, even
  // with the permission already there.
  PermissionGuide(PermissionGuideServices services, std::function<void()> close, QWidget* parent = nullptr);
  ~PermissionGuide() override;

  bool asked() const { return asked_; }
  bool granted() const { return granted_; }
  bool needsRelaunch() const { return needsRelaunch_; }
  State state() const;
  // Whether step 1…3 shows done.
  bool stepDone(int number) const;

  // The start task: runs once, when the sheet is first shown.
  void start();
  // The sheet goes away: no close, probe or relaunch happens after this.
  void cancel();
  bool cancelled() const { return cancelled_; }

  QLabel* statusText() const { return statusText_; }
  kit::SketchButton* laterButton() const { return later_; }
  QPushButton* relaunchLink() const { return relaunchLink_; }
  kit::SketchButton* primaryButton() const { return primary_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Step;
  void schedulePoll();
  void pass();
  void sourcesRefreshed();
  void relaunchSoon();
  void primaryAction();
  void sync();

  PermissionGuideServices services_;
  std::function<void()> close_;
  bool asked_ = false, granted_ = false, needsRelaunch_ = false;
  bool started_ = false, cancelled_ = false;
  base::MainQueue::TimerId pollTimer_ = 0, closeTimer_ = 0, relaunchTimer_ = 0;
  std::unique_ptr<ModelWatch> refreshWatch_;
  // Dropped with the guide: a probe answering later finds it gone.
  std::shared_ptr<PermissionGuide*> self_;

  std::vector<std::unique_ptr<Step>> steps_;
  QWidget* statusIcons_[3];
  InkLabel* statusText_;
  kit::SketchButton* later_;
  QPushButton* relaunchLink_;
  kit::SketchButton* primary_;
};

}  // namespace pelorin::windows
