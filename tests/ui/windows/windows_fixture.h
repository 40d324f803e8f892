#pragma once
// Shared by the settings views' tests: the kit's offscreen application and
// virtual clock, and a model on simulated services whose writes are counted.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QStyleOptionSlider>
#include <QWheelEvent>
#include <deque>
#include <map>
#include <memory>

#include "base/defaults.h"
#include "model/cast_model.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "ui/kit/appearance.h"
#include "ui/kit/ink.h"
#include "ui/kit/kit_fixture.h"
#include "ui/windows/url_opener.h"

namespace pelorin::windows::testing {

inline const std::string kReferences = "tests/ui/windows/references";

// Sources are never asked for here.
class NoListing final : public SourceListing {
 public:
  void shareableContent(Completion completion) override { pending.push_back(std::move(completion)); }
  std::deque<Completion> pending;
};

class WindowsTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    options_.bundleIdentifier = "app.pelorin.mac";
    options_.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
    model_ = std::make_unique<CastModel>(CastModelServices{queue_, defaults_, network_.factory(), network_.factory(),
                                                           listing_, access_, info_, false, {}, options_, 4242});
    model_->observe([this](CastModel::Property property) { ++writes_[property]; });
  }
  void TearDown() override {
    model_.reset();
    KitTest::TearDown();
  }

  CastModel& model() { return *model_; }
  int writes(CastModel::Property property) { return writes_[property]; }
  void resetWrites() { writes_.clear(); }
  // A session starting: settings are locked.
  void starting() { model().setBusy(true); }
  // A live AirPlay session: settings are free, the screen count is not.
  void liveAirPlay() {
    model().setLiveIsAirPlay(true);
    model().setStreaming(true);
    model().setBusy(true);
  }
  void setDark(bool dark) { kit::setDarkAppearance(dark); }

  base::MemoryDefaults defaults_;
  dnssd::SimDnsSd network_;
  NoListing listing_;
  screen_access::SimScreenAccess access_;
  system::SimSystemInfo info_;
  CastDiscoveryOptions options_;
  std::unique_ptr<CastModel> model_;
  std::map<CastModel::Property, int> writes_;
};

// The widget drawn on the paper the sheets and the panel have behind it.
inline QImage grabOnPaper(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(kit::Ink::paper().resolved());
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Keeps the addresses a view would have opened.
class RecordingOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

// Mouse events sent straight to a widget (no window system in between).
inline void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButton button,
                      Qt::MouseButtons buttons) {
  const QPointF global = widget->mapToGlobal(at);
  QMouseEvent event(type, at, global, button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &event);
}
inline void press(QWidget* w, QPointF at) { sendMouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton); }
inline void drag(QWidget* w, QPointF at) { sendMouse(w, QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton); }
inline void release(QWidget* w, QPointF at) {
  sendMouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
}

}  // namespace pelorin::windows::testing
