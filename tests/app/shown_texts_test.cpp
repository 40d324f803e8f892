// No text the user can read names the Mac or macOS: every state a smoke run
// stages, in light and dark, with the panel and every sheet, read the way a
// person would (labels, buttons, menus, tooltips, accessible names and every
// text painted by hand).
#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QMenu>
#include <QMetaProperty>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QTextItem>
#include <QWidget>

#include "app/app_fixture.h"
#include "app/cast_menu_panel.h"
#include "app/main_window.h"
#include "app/model_refresh.h"
#include "app/ui_smoke.h"
#include "base/app_info.h"
#include "model/opt_in_telemetry.h"
#include "platform/autostart/sim/sim_launch_at_login.h"
#include "platform/http/sim/sim_http_client.h"
#include "support/mac_words.h"
#include "ui/kit/appearance.h"

namespace pelorin::app {
namespace {

// A paint device that keeps the texts drawn on it and nothing else.
class TextRecorder final : public QPaintDevice {
 public:
  explicit TextRecorder(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine_; }
  const QStringList& texts() const { return engine_.texts; }

 protected:
  // Gives the painter a plausible 96 dpi screen with a pixel ratio of 1. The millimetre sizes are
  // rounded: 96 dpi is about 3.8 pixels per millimetre, so 400 pixels are reported as 100 mm.
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      case PdmWidthMM: return size_.width() / 4;
      case PdmHeightMM: return size_.height() / 4;
      case PdmNumColors: return 0xFFFFFF;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY: return 96;
      case PdmDevicePixelRatio: return 1;
      // Qt divides this metric by the same scale to get the fractional ratio, so the result is
      // 1.0; the 0 of the default branch would give a ratio of 0.
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
      default: return 0;
    }
  }

 private:
  struct Engine final : QPaintEngine {
    // Claims every feature, so that QPainter passes its calls on instead of emulating missing
    // ones.
    Engine() : QPaintEngine(AllFeatures) {}
    // Returning false here would leave the painter inactive and nothing would be recorded.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    void drawPath(const QPainterPath&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    // Called for each text item of a layout, so a wrapped sentence or a change of font arrives as
    // several entries.
    void drawTextItem(const QPointF&, const QTextItem& item) override { texts.push_back(item.text()); }
    Type type() const override { return User; }
    QStringList texts;
  };
  QSize size_;
  // Mutable because paintEngine() is const in Qt's interface yet has to hand out a modifiable
  // engine.
  mutable Engine engine_;
};

// Every text of `top` and its children a person can read or hear.
std::vector<std::string> shownTexts(QWidget& top) {
  QStringList texts;
  // A lambda cannot name itself, so it receives itself as an argument to descend into submenus.
  auto actions = [&texts](const QList<QAction*>& list, auto& self) -> void {
    for (QAction* action : list) {
      // Qt derives the tooltip and icon text from the text when they are not set, so one action
      // often adds the same words three times.
      texts << action->text() << action->toolTip() << action->iconText();
      if (QMenu* menu = action->menu()) self(menu->actions(), self);
    }
  };
  // The search covers all descendants, hidden ones included, but not the widget it starts from,
  // which is therefore added in front.
  QList<QWidget*> widgets = top.findChildren<QWidget*>();
  widgets.prepend(&top);
  for (QWidget* widget : widgets) {
    // Every text property: text, title, placeholders, tooltips, accessible names…
    const QMetaObject* meta = widget->metaObject();
    // Starting at 0 includes the properties inherited from the base classes.
    for (int i = 0; i < meta->propertyCount(); ++i) {
      const QMetaProperty property = meta->property(i);
      const QByteArray name = property.name();
      // Object names and style sheets are strings too, but nobody sees them on screen.
      if (property.metaType().id() != QMetaType::QString || name == "objectName" || name == "styleSheet") continue;
      texts << property.read(widget).toString();
    }
    actions(widget->actions(), actions);
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      // A menu that is merely a child of the button need not be among its actions, so it is looked
      // up separately.
      if (auto* menu = button->findChild<QMenu*>()) actions(menu->actions(), actions);
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      // Entries live in the combo box's model; its properties give only the current one.
      for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    }
  }
  TextRecorder painted(top.size());
  // Rendering catches words that a paintEvent draws directly and no property holds.
  top.render(&painted);
  texts << painted.texts();

  std::vector<std::string> result;
  for (const QString& text : texts) {
    // Unset properties are dropped, so the minimum counts in the tests measure real texts.
    if (!text.isEmpty()) result.push_back(text.toStdString());
  }
  return result;
}

class ShownTexts : public ::testing::Test {
 protected:
  // Qt requires the application object before the first widget is built.
  ShownTexts() { test::widgetApplication(); }
  // The appearance is set for the whole process, so it is put back to light for the tests that
  // follow.
  ~ShownTexts() override { kit::setDarkAppearance(false); }

  // Fails for each text naming the Mac; returns the texts read.
  std::vector<std::string> check(QWidget& top, const std::string& where) {
    auto texts = shownTexts(top);
    for (const std::string& text : texts) {
      // A non-fatal failure, so one run lists every offending text.
      if (auto word = testing::macWord(text)) ADD_FAILURE() << where << ": \"" << text << "\" names " << *word;
    }
    return texts;
  }
};

// Covers 2 appearances, 11 states and 3 sets of extra options: 66 passes, each with a new model.
TEST_F(ShownTexts, NoSmokeStateShowsTheMacInLightOrDark) {
  const std::vector<std::string> states{"permission", "search",          "window",          "ready",
                                        "live",       "connecting",      "stopping",        "error",
                                        "airplay-other", "airplay-ready", "airplay-waiting"};
  const std::vector<std::vector<std::string>> extras{{}, {"--ui-smoke-compact"}, {"--ui-smoke-tiles", "--ui-smoke-arrange"}};
  // Guards the check itself: if painted text were no longer recorded, the search for Mac words
  // would pass unnoticed. One sighting over all passes is enough.
  bool sawTheComputer = false;
  for (const char* appearance : {"--ui-smoke-light", "--ui-smoke-dark"}) {
    for (const std::string& state : states) {
      for (const auto& extra : extras) {
        std::vector<std::string> arguments{"--ui-smoke-test", appearance, "--ui-smoke-state=" + state};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::string where;
        for (const auto& argument : arguments) where += argument + " ";
        SCOPED_TRACE(where);
        test::ModelRig rig;
        const SmokeOptions options = SmokeOptions::parse(arguments);
        UISmoke::prepare(*rig.model, options);
        rig.queue.runUntilIdle();
        ModelRefresh refresh(rig.queue, *rig.model);
        {
          // The inner scope destroys the window before the panel is built, while the model and
          // refresh it refers to still exist.
          MainWindow window;
          window.fill(refresh, {.model = *rig.model, .queue = rig.queue, .arguments = arguments});
          window.resize(options.compact ? UISmoke::kCompactWidth : UISmoke::kWidth,
                        options.compact ? UISmoke::kCompactHeight : UISmoke::kHeight);
          window.open();
          // Handling one event can post others, for instance during layout, so several turns are
          // run.
          for (int turn = 0; turn < 4; ++turn) QCoreApplication::processEvents();
          const auto texts = check(window, "main window");
          // An empty window would name no Mac either, so a minimum number of texts is required.
          EXPECT_GT(texts.size(), 20u);
          sawTheComputer |= std::find(texts.begin(), texts.end(), "Cet ordinateur") != texts.end();
        }
        base::MemoryDefaults store;
        CastMenuPanel panel(refresh, rig.queue, {.openMain = [] {}, .quit = [] {}},
                            {.store = store, .arrangeByDefault = options.arrange, .smokeTest = true});
        // Lets show() lay out the panel without a window appearing on the screen.
        panel.setAttribute(Qt::WA_DontShowOnScreen);
        panel.resize(panel.fittingSize());
        panel.show();
        // Showing applies style and layout, which can change the fitting size, so it is asked for
        // again.
        panel.resize(panel.fittingSize());
        EXPECT_GT(check(panel, "panel").size(), 10u);
        panel.close();
        // No event loop is running here, and processEvents() leaves objects marked by
        // deleteLater() alone, so their deletion is forced while the rig still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      }
    }
  }
  EXPECT_TRUE(sawTheComputer) << "the status picture's painted title is read";
}

// The sheets a smoke option opens, hosted with the services the program gives them.
TEST_F(ShownTexts, NoSheetShowsTheMacInLightOrDark) {
  for (const char* appearance : {"--ui-smoke-light", "--ui-smoke-dark"}) {
    for (const char* option : {"--ui-smoke-extended", "--ui-smoke-custom", "--ui-smoke-preferences",
                               "--ui-smoke-guide", "--ui-smoke-consent"}) {
      SCOPED_TRACE(std::string(appearance) + " " + option);
      test::ModelRig rig(screen_access::SimScreenAccess::State::denied);
      const std::vector<std::string> arguments{"--ui-smoke-test", appearance, option};
      UISmoke::prepare(*rig.model, SmokeOptions::parse(arguments));
      rig.queue.runUntilIdle();
      ModelRefresh refresh(rig.queue, *rig.model);
      http::SimClient http(rig.queue);
      base::MemoryDefaults statistics;
      base::TableAppInfo info{Json::Value(Json::objectValue)};
      model::OptInTelemetry telemetry({.queue = rig.queue, .defaults = statistics, .info = info, .http = http});
      autostart::SimLaunchAtLogin launchAtLogin;
      test::RecordingOpener opener;
      // Declared after the services it is given, so it is destroyed before them.
      MainWindow window;
      window.fill(refresh, {.model = *rig.model,
                            .queue = rig.queue,
                            .arguments = arguments,
                            .telemetry = &telemetry,
                            .launchAtLogin = &launchAtLogin,
                            .permission = windows::PermissionGuideServices{
                                .queue = rig.queue,
                                .model = *rig.model,
                                .access = rig.access,
                                .grantedForNextLaunch = [](std::function<void(bool)> answer) { answer(false); },
                                .relaunch = [] {},
                                .opener = opener,
                                .smokeTest = true}});
      window.resize(UISmoke::kWidth, UISmoke::kHeight);
      window.open();
      for (int turn = 0; turn < 4; ++turn) QCoreApplication::processEvents();
      QDialog* sheet = window.findChild<QDialog*>();
      ASSERT_NE(sheet, nullptr);
      // The sheet is read on its own because render() skips children that are windows themselves,
      // as dialogs normally are; reading the main window alone would miss text painted in the
      // sheet.
      EXPECT_GT(check(*sheet, option).size(), 5u);
      check(window, "main window");
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      rig.queue.runUntilIdle();
    }
  }
}

}  // namespace
}  // namespace pelorin::app
