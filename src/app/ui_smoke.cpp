/*
 * Drives a launch that pictures the application's own windows. run() puts the model into the state
 * named by the options, then works in two nested queue steps: the first finds and sizes the main
 * window, the second grabs it, any attached sheet and, on request, a menu panel built for the
 * occasion. Both steps share one Run on the heap, because run() has returned by the time they
 * execute. Any fault leads to one lambda that prints the reason and exits with status 1. The icon
 * option takes a separate, shorter path that leaves the model alone.
 */
#include "app/ui_smoke.h"

#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <cstdio>

#include "airplay/airplay.h"
#include "airplay/airplay_receiver.h"
#include "app/app_shell.h"
#include "app/cast_menu_panel.h"
#include "app/model_refresh.h"
#include "app/product_name.h"
#include "base/localized.h"
#include "base/log.h"
#include "capture/video_quality.h"
#include "model/cast_model.h"
#include "ui/kit/appearance.h"
#include "ui/kit/clock.h"
#include "ui/kit/icon_art.h"

namespace pelorin::app {
namespace {

constexpr char kIconOption[] = "--ui-smoke-icon=";
constexpr char kStateOption[] = "--ui-smoke-state=";

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The main window: visible, not a sheet, titled with the product name.
QWidget* mainWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // Dialogs are skipped before the title is compared, so a sheet bearing the product name is not
    // taken for the main window. A hidden main window counts as not found, which makes run() fail.
    if (!widget->isVisible() || qobject_cast<QDialog*>(widget)) continue;
    if (widget->windowTitle() == kProductName) return widget;
  }
  return nullptr;
}

int windowCount() {
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // Unlike mainWindow(), this counts dialogs too, so an open sheet raises the number on the
    // result line.
    if (widget->isWindow() && widget->isVisible()) ++count;
  }
  return count;
}

// Nothing when the picture was made and written, else what went wrong.
std::optional<std::string> picture(QWidget& widget, const std::filesystem::path& file) {
  // grab() renders the widget itself instead of copying the screen, so it also works for the panel
  // that is kept off screen.
  const QPixmap pixels = widget.grab();
  if (pixels.isNull()) return "not made";
  if (!pixels.save(QString::fromStdString(file.string()), "PNG")) return "not written";
  return std::nullopt;
}

// A fresh panel, off screen, at its fitting size in the current appearance.
std::optional<std::string> menuPicture(CastModel& model, const UISmoke::Run& run, base::Defaults& store) {
  // Declared before the panel, which is given a reference to it: locals are destroyed in reverse
  // order, so the panel goes first.
  ModelRefresh refresh(run.queue, model);
  CastMenuPanel panel(refresh, run.queue,
                      {.openMain =
                           [] {
                             if (QWidget* window = mainWindow()) window->show();
                           },
                       .quit = run.quit},
                      {.store = store, .arrangeByDefault = run.options.arrange, .smokeTest = run.options.test});
  // Must be set before show(): the panel then goes through showing and layout without appearing on
  // the display.
  panel.setAttribute(Qt::WA_DontShowOnScreen);
  panel.resize(panel.fittingSize());
  panel.show();
  panel.resize(panel.fittingSize());
  // The scrolling middle decides on its bar from posted layout events: they
  // run before the picture, as they would before the panel is painted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // The fitting size is asked for again because showing the panel and delivering the layout events
  // can each change it; the picture needs the last one.
  panel.resize(panel.fittingSize());
  return picture(panel, run.folder / "preview-menu.png");
}

// One fixed instant: the boiling lines hold still and every entrance or
// spring stays at its start, on screen as in the pictures. Timers still run
// on the system's clock (they only draw the same instant again).
class StillKitClock final : public kit::KitClock {
 public:
  // The running clock is read once, here, and that value is returned from then on. The running
  // clock must outlive this object, since timers are still forwarded to it.
  explicit StillKitClock(kit::KitClock& running) : running_(running), monotonic_(running.monotonicSeconds()) {}
  // 2026-01-01 00:00:00.5 UTC, the middle of a boiling phase.
  double referenceSeconds() const override { return 788918400.5; }
  double monotonicSeconds() const override { return monotonic_; }
  TimerId after(double seconds, std::function<void()> task) override {
    return running_.after(seconds, std::move(task));
  }
  void cancel(TimerId id) override { running_.cancel(id); }

 private:
  kit::KitClock& running_;
  const double monotonic_;
};

}  // namespace

// Unknown arguments are ignored and the switches are independent, so any mix in any order is
// accepted.
SmokeOptions SmokeOptions::parse(const std::vector<std::string>& arguments) {
  SmokeOptions options;
  bool stateSeen = false;
  for (const std::string& argument : arguments) {
    if (argument == "--ui-smoke-test") options.test = true;
    if (argument == "--ui-smoke-dark") options.dark = true;
    if (argument == "--ui-smoke-light") options.light = true;
    if (argument == "--ui-smoke-tiles") options.tiles = true;
    if (argument == "--ui-smoke-compact") options.compact = true;
    if (argument == "--ui-smoke-menu") options.menu = true;
    if (argument == "--ui-smoke-arrange") options.arrange = true;
    if (argument == "--ui-smoke-keep-open") options.keepOpen = true;
    // The first "=" ends the option name, so a path may contain more of them:
    // "--ui-smoke-icon=out/a=b.png" gives "out/a=b.png". An empty path still counts as given.
    if (!options.icon && argument.starts_with(kIconOption)) options.icon = argument.substr(argument.find('=') + 1);
    // The state has a default text, so its value cannot tell whether the option was met; the flag
    // does. With "--ui-smoke-state=a=live" the state is "live".
    if (!stateSeen && argument.starts_with(kStateOption)) {
      stateSeen = true;
      options.state = argument.substr(argument.rfind('=') + 1);
    }
  }
  return options;
}

bool arrangementOpen(const base::Defaults& defaults, const SmokeOptions& options) {
  // A stored value wins even when it is false; the option decides just while nothing is stored.
  return defaults.boolean(kArrangementOpenKey).value_or(options.arrange);
}

namespace UISmoke {

const std::string& domain() {
  static const std::string name = "app.pelorin.ui-smoke." + std::to_string(::getpid());
  return name;
}

std::filesystem::path ultraHDSettingsPath(bool lab) {
  return base::FileDefaults::defaultPath(lab).parent_path() / "app.pelorin.mac.test4k.json";
}

// The order matters: a test run gets the memory store and no forced 4K even when ultraHDForced is
// set.
SettingsChoice settings(const SmokeOptions& options, bool ultraHDForced, bool lab) {
  if (options.test) return {std::make_unique<base::MemoryDefaults>(), false};
  if (ultraHDForced) return {std::make_unique<base::FileDefaults>(ultraHDSettingsPath(lab)), true};
  return {std::make_unique<base::FileDefaults>(base::FileDefaults::defaultPath(lab)), false};
}

// prepare() picks from this list by position: 0 and 1 are the Cast TVs, 2 the AirPlay one. The
// hosts belong to a range reserved for documentation.
std::vector<CastDevice> previewDevices() {
  CastDevice living{.id = "preview-tv", .name = "TV du salon", .host = "192.0.2.1", .port = 8009,
                    .model = "Chromecast"};
  CastDevice bedroom{.id = "preview-tv-2", .name = "Chambre", .host = "192.0.2.2", .port = 8009,
                     .model = "Chromecast"};
  CastDevice kitchen{.id = "airplay:preview-tv-3", .name = "TV de la cuisine", .host = "192.0.2.3", .port = 7000,
                     .kind = CastDevice::Kind::airplay,
                     .airPlay = AirPlayReceiver::parse({{"features", bytes("0x4A7FFFF7,0x1E")},
                                                        {"model", bytes("AppleTV11,1")}}),
                     .airPlayFamily = "AppleTV"};
  return {living, bedroom, kitchen};
}

void holdStill() {
  // Static, so the clock outlasts this call, and built once: a second call installs the same
  // object instead of wrapping the still clock in another.
  static StillKitClock still(kit::kitClock());
  kit::setKitClock(&still);
}

void prepare(CastModel& model, const SmokeOptions& options) {
  const std::string& state = options.state;
  if (options.keepOpen) holdStill();
  // Light wins when both are given.
  if (options.dark) kit::setDarkAppearance(true);
  if (options.light) kit::setDarkAppearance(false);

  // A state that no test below recognises ends up permitted, with the two Cast TVs listed and no
  // session.
  model.setPermitted(state != "permission");
  model.setMode(state == "window" ? CastMode::window : CastMode::extended);
  model.setQuality(*VideoQuality::fromRawValue("fullHD1080"));
  if (options.tiles) {
    model.setScreenCount(4);
    model.setTileArrangement({.style = TileArrangement::Style::focus, .main = 0, .hidden = {3}});
  }

  const std::vector<CastDevice> tvs = previewDevices();
  if (state != "search") {
    model.discovery().setDevices({tvs[0], tvs[1]});
    // The first Cast TV of the list: "preview-tv".
    model.selectDefaultDevice(model.discovery().devices());
  }
  // The AirPlay TV joins the list before its id is chosen. "airplay-waiting" passes here and
  // through its own branch below; another "airplay-" state just has the TV selected.
  if (state.starts_with("airplay-")) {
    auto devices = model.discovery().devices();
    devices.push_back(tvs[2]);
    model.discovery().setDevices(devices);
    model.choose(tvs[2].id);
  }

  if (state == "airplay-waiting") {
    // No system version to tell here: the instruction leaves out what depends on it.
    const AirPlay::Instruction instruction =
        AirPlay::instruction(AirPlayLink::waiting, tvs[2].name, AirPlay::SystemVersion{}, 60);
    model.setBusy(true);
    model.setAirPlayWaiting(true);
    model.setAirPlayInstruction(instruction.steps);
    model.setAirPlayHelp(instruction.help);
    model.setPhase(L("À toi : lance la recopie AirPlay"));
    // front() on an empty list is undefined, hence the check.
    model.setDetail(instruction.steps.empty() ? std::string() : instruction.steps.front());
  } else if (state == "live") {
    model.setBusy(true);
    model.setStreaming(true);
    model.setPhase(L("En direct sur ", tvs[0].name));
    model.setStats("30 images encodées/s · 0 ignorées · 1080p · cible lecture 200 ms");
  } else if (state == "connecting") {
    model.setBusy(true);
    model.setPhase(L("Connexion à ", tvs[0].name));
    model.setDetail("Préparation de la diffusion…");
  } else if (state == "stopping") {
    model.setBusy(true);
    model.setStopping(true);
    model.setPhase("Arrêt en cours…");
  } else if (state == "error") {
    model.setError("La TV ne répond pas. Vérifie qu’elle est allumée et sur le même réseau, puis réessaie.");
  }
}

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe is buffered in full, so without the flush the line could be lost if the
  // process ends abruptly.
  std::fflush(stdout);
}

void run(CastModel& model, Run setup) {
  // The queued steps keep this copy alive after run() returns. The model is captured by reference
  // and must outlive them.
  auto shared = std::make_shared<Run>(std::move(setup));
  auto fail = [shared](const std::string& what) {
    shared->print("UI_SMOKE_FAIL " + what);
    shared->exit(1);
  };

  if (shared->options.icon) {
    // The icon is drawn in the light appearance whatever the dark option says.
    kit::setDarkAppearance(false);
    shared->queue.postAfter(kIconDelay, [shared, fail] {
      const std::string& path = *shared->options.icon;
      if (!kit::writeAppIcon(QString::fromStdString(path))) return fail("icon=" + path + " not written");
      shared->print("UI_SMOKE_ICON_OK");
      // Straight out: the icon path does not go through the orderly quit.
      shared->exit(0);
    });
    return;
  }

  if (!shared->prepared) prepare(model, shared->options);
  shared->queue.postAfter(kSettle, [shared, fail, &model] {
    QPointer<QWidget> window = mainWindow();
    if (!window) return fail("window=main not found");
    const bool compact = shared->options.compact;
    // Resized one step ahead of the pictures, so the new layout has kPictures to settle: the grab
    // comes about 1200 + 800 = 2000 ms after run().
    window->resize(compact ? kCompactWidth : kWidth, compact ? kCompactHeight : kHeight);

    shared->queue.postAfter(kPictures, [shared, fail, window, &model] {
      // The window may be destroyed during the wait; the QPointer is then null.
      if (!window) return fail("window=main closed");
      if (auto fault = picture(*window, shared->folder / "preview.png")) return fail("preview.png " + *fault);
      if (QDialog* sheet = attachedSheet(*window)) {
        if (auto fault = picture(*sheet, shared->folder / "preview-sheet.png")) {
          return fail("preview-sheet.png " + *fault);
        }
      }
      if (shared->options.menu) {
        // Lives in this block so that it outlasts the panel when no store was supplied.
        base::MemoryDefaults memory;
        base::Defaults& store = shared->store ? *shared->store : memory;
        if (auto fault = menuPicture(model, *shared, store)) return fail("preview-menu.png " + *fault);
      }
      // The menu panel is already destroyed here, so it is not among the windows counted.
      shared->print("UI_SMOKE_OK state=" + shared->options.state + " windows=" + std::to_string(windowCount()));
      // The windows stay as pictured, until a signal or the menu quits.
      if (shared->options.keepOpen) return;
      // The run's settings lived in memory only: nothing to remove.
      model.setBusy(false);
      // prepare() sets these flags for its pretended sessions; they are cleared first so that
      // quit() finds none in progress.
      model.setStreaming(false);
      model.setStopping(false);
      shared->quit();
    });
  });
}

}  // namespace UISmoke
}  // namespace pelorin::app
