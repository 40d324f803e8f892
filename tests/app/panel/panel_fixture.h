#pragma once
// Shared by the panel's tests: the kit's offscreen application, test fonts
// and virtual clock, a model on simulated services whose source reads are
// counted, and a panel over it with counted actions.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>
#include <memory>
#include <string>

#include "app/app_fixture.h"
#include "app/cast_menu_panel.h"
#include "app/model_refresh.h"
#include "model/cast_model.h"
#include "ui/kit/kit_fixture.h"

namespace pelorin::app::test {

inline const std::string kPanelReferences = "tests/app/panel/references";

// Counts its reads; while held, answers only when released.
class HeldListing final : public SourceListing {
 public:
  void shareableContent(Completion completion) override {
    ++asked;
    if (hold) {
      waiting.push_back(std::move(completion));
      return;
    }
    completion(content, "");
  }
  void release() {
    hold = false;
    auto answers = std::move(waiting);
    for (auto& answer : answers) answer(content, "");
  }
  int asked = 0;
  bool hold = false;
  ShareableContent content;
  std::vector<Completion> waiting;
};

class PanelTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    CastDiscoveryOptions options;
    options.bundleIdentifier = "app.pelorin.mac";
    options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
    listing_.content.displays = {{.displayID = 1, .frame = {0, 0, 1920, 1080}},
                                 {.displayID = 2, .frame = {1920, 0, 1280, 720}}};
    model_ = std::make_unique<CastModel>(CastModelServices{queue_, defaults_, network_.factory(), network_.factory(),
                                                           listing_, access_, info_, false, {}, options, 4242});
    refresh_ = std::make_unique<ModelRefresh>(queue_, *model_);
  }
  void TearDown() override {
    panel_.reset();
    refresh_.reset();
    model_.reset();
    KitTest::TearDown();
  }

  CastModel& model() { return *model_; }

  // A Cast TV listed and chosen, the sources read: a start is possible.
  void ready(const std::string& tvName = "TV du salon") {
    model().discovery().setDevices({CastDevice{.id = "tv-1", .name = tvName, .host = "192.0.2.1", .port = 8009}});
    model().selectDefaultDevice(model().discovery().devices());
    model().refreshSources();
    queue_.runUntilIdle();
  }

  CastMenuPanel& panel(bool smokeTest = false) {
    panel_ = std::make_unique<CastMenuPanel>(*refresh_, queue_,
                                             PanelActions{.openMain = [this] { ++openedMain_; },
                                                          .openContact = [this] { ++openedContact_; },
                                                          .quit = [this] { ++quits_; }},
                                             PanelSettings{.store = panelStore_, .smokeTest = smokeTest});
    // Shown as the tray shows it (the offscreen platform draws nowhere).
    panel_->show();
    return *panel_;
  }
  // The model's changes reach the panel on the next turn.
  void settle() {
    queue_.runUntilIdle();
    QCoreApplication::processEvents();
    if (panel_) panel_->resize(panel_->fittingSize());
  }

  base::MemoryDefaults defaults_;
  // The panel's own switch, apart from the model's settings.
  base::MemoryDefaults panelStore_;
  dnssd::SimDnsSd network_;
  HeldListing listing_;
  screen_access::SimScreenAccess access_;
  system::SimSystemInfo info_;
  std::unique_ptr<CastModel> model_;
  std::unique_ptr<ModelRefresh> refresh_;
  std::unique_ptr<CastMenuPanel> panel_;
  int openedMain_ = 0, openedContact_ = 0, quits_ = 0;
};

}  // namespace pelorin::app::test
