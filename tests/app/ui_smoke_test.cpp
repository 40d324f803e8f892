// The smoke-test mode in process: options, settings stores, the states it
// prepares and its timeline on the virtual clock with offscreen windows.
#include "app/ui_smoke.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QImage>

#include "airplay/airplay.h"
#include "app/app_fixture.h"
#include "app/app_model.h"
#include "app/wait_helpers.h"
#include "app/main_window.h"
#include "app/model_refresh.h"
#include "base/app_info.h"
#include "model/opt_in_telemetry.h"
#include "platform/autostart/sim/sim_launch_at_login.h"
#include "platform/http/sim/sim_http_client.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"
#include "ui/kit/appearance.h"

namespace pelorin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorin::testing::buildPath;

TEST(SmokeOptions, ExactOptionsAndTheTwoPrefixes) {
  // The state has a value even without an option: the sheet test further down passes none and
  // expects "state=permission" in its result line.
  auto none = SmokeOptions::parse({});
  EXPECT_FALSE(none.test);
  EXPECT_EQ(none.state, "permission");
  EXPECT_FALSE(none.icon);
  EXPECT_FALSE(none.keepOpen);

  // The first matching argument counts; the state is what follows its last
  // "=", the icon path everything after its first "=".
  auto options = SmokeOptions::parse({"--ui-smoke-test", "--ui-smoke-state=x=live", "--ui-smoke-state=error",
                                      "--ui-smoke-icon=/tmp/a=b.png", "--ui-smoke-icon=/other.png",
                                      "--ui-smoke-darker", "--ui-smoke-light", "--ui-smoke-tiles", "--ui-smoke-menu",
                                      "--ui-smoke-keep-open"});
  EXPECT_TRUE(options.test);
  // Traced: "--ui-smoke-state=x=live" is cut after its last "=", giving "live", and the later
  // "error" is ignored. The icon path below keeps its inner "=", since a file name may hold one.
  EXPECT_EQ(options.state, "live");
  EXPECT_EQ(options.icon, "/tmp/a=b.png");
  // "--ui-smoke-darker" begins with "--ui-smoke-dark", so a prefix match would wrongly turn dark
  // on here.
  EXPECT_FALSE(options.dark) << "exact match only";
  EXPECT_TRUE(options.light);
  EXPECT_TRUE(options.tiles);
  EXPECT_TRUE(options.menu);
  EXPECT_TRUE(options.keepOpen);
  EXPECT_FALSE(options.compact);
  EXPECT_FALSE(options.arrange);
  // An option given with nothing after its "=" yields an empty state, which differs from a missing
  // option and its "permission" default.
  EXPECT_EQ(SmokeOptions::parse({"--ui-smoke-state="}).state, "");
}

TEST(SmokeOptions, ArrangementGroupOpensByDefaultOnlyWithTheArrangeOption) {
  base::MemoryDefaults store;
  EXPECT_FALSE(arrangementOpen(store, SmokeOptions::parse({"--ui-smoke-test"})));
  EXPECT_TRUE(arrangementOpen(store, SmokeOptions::parse({"--ui-smoke-test", "--ui-smoke-arrange"})));
  // The option is only the default for a store with no value: once false is stored, the group
  // stays closed although the option is passed.
  store.set(kArrangementOpenKey, false);
  EXPECT_FALSE(arrangementOpen(store, SmokeOptions::parse({"--ui-smoke-arrange"})));
}

// The model itself writes where the launch says: the forced-4K file, the
// user's file, or nowhere on disk for a smoke run.
TEST(SmokeSettings, TheModelWritesToTheStoreOfItsLaunch) {
  // Settings files go under XDG_CONFIG_HOME, so pointing it at a temporary folder keeps the test
  // away from the real user's settings.
  testing::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  struct Case {
    std::vector<std::string> arguments;
    // Whether the launch asks for forced 4K. The smoke row sets it too, to show that a smoke run
    // takes precedence over it.
    bool forced;
    // The one file expected in the Pelorin folder after the writes; empty means that nothing may
    // reach the disk.
    std::string file;
  };
  for (const Case& c : std::vector<Case>{{{"--ui-smoke-test"}, true, ""},
                                         {{}, true, "app.pelorin.mac.test4k.json"},
                                         {{}, false, "settings.json"}}) {
    SCOPED_TRACE(c.file);
    // Files left by the previous row would otherwise show up in this row's listing.
    fs::remove_all(config / "Pelorin");
    base::VirtualMainQueue queue;
    // Filled in by the callback below, which has to run before makeModel returns, as the pointer
    // is compared straight afterwards.
    const base::Defaults* sessionStore = nullptr;
    auto app = UISmoke::makeModel(queue, SmokeOptions::parse(c.arguments), c.forced, false,
                                  [&](base::Defaults& store) {
                                    sessionStore = &store;
                                    return CastSessionServices{};
                                  });
    // The sessions (and the statistics consent they read) see the same store.
    EXPECT_EQ(sessionStore, app->settings.defaults.get());
    // Forced 4K holds only in the second row: the first asks for it but is a smoke run, the third
    // does not ask.
    EXPECT_EQ(app->model->forceUltraHD(), !c.file.empty() && c.forced);
    // Two different values in a row make the second one a change whatever the quality was at the
    // start, and the file must then hold that last value.
    app->model->setQuality(*VideoQuality::fromRawValue("hd720"));
    app->model->setQuality(*VideoQuality::fromRawValue("fullHD1080"));
    std::vector<std::string> written;
    // A directory iterator throws on a missing folder, and a smoke run is expected to leave none.
    if (fs::exists(config / "Pelorin")) {
      for (const auto& entry : fs::directory_iterator(config / "Pelorin")) {
        written.push_back(entry.path().filename().string());
      }
    }
    // The whole listing is compared, so a stray second file fails the test as much as a missing
    // one.
    EXPECT_EQ(written, c.file.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.file});
    if (!c.file.empty()) {
      EXPECT_NE(test::readFile(config / "Pelorin" / c.file).find("fullHD1080"), std::string::npos);
    }
  }
  ::unsetenv("XDG_CONFIG_HOME");
  // The process id in the domain keeps smoke runs that are alive at the same time apart.
  EXPECT_EQ(UISmoke::domain(), "app.pelorin.ui-smoke." + std::to_string(::getpid()));
}

// Keeps the order of the list, so the comparisons made with it check the order of the TVs as well.
std::vector<std::string> ids(const std::vector<CastDevice>& devices) {
  std::vector<std::string> result;
  for (const auto& device : devices) result.push_back(device.id);
  return result;
}

TEST(SmokeStates, EachStatePreparesTheModel) {
  // One row per state name, with what the model must hold once prepare has run and the queue is
  // empty.
  struct Case {
    std::string state;
    bool permitted;
    CastMode mode;
    std::vector<std::string> tvs;
    std::string selected;
    bool busy, streaming, stopping;
    std::string phase;
    // Only whether an error is set; its text is not compared.
    bool error;
  };
  const std::vector<std::string> two{"preview-tv", "preview-tv-2"};
  // The third TV is an AirPlay one, marked by the prefix of its id; only the two airplay rows list
  // it.
  const std::vector<std::string> three{"preview-tv", "preview-tv-2", "airplay:preview-tv-3"};
  const std::string ready = "Prêt à diffuser";
  // The last row stands for a name that no state has: it must give a permitted, idle model with
  // the two Cast TVs, the same as "error" but without the error.
  for (const Case& c : std::vector<Case>{
           {"permission", false, CastMode::extended, two, "preview-tv", false, false, false, ready, false},
           {"search", true, CastMode::extended, {}, "", false, false, false, ready, false},
           {"window", true, CastMode::window, two, "preview-tv", false, false, false, ready, false},
           {"airplay-other", true, CastMode::extended, three, "airplay:preview-tv-3", false, false, false, ready,
            false},
           {"airplay-waiting", true, CastMode::extended, three, "airplay:preview-tv-3", true, false, false,
            "À toi : lance la recopie AirPlay", false},
           {"live", true, CastMode::extended, two, "preview-tv", true, true, false, "En direct sur TV du salon",
            false},
           {"connecting", true, CastMode::extended, two, "preview-tv", true, false, false, "Connexion à TV du salon",
            false},
           {"stopping", true, CastMode::extended, two, "preview-tv", true, false, true, "Arrêt en cours…", false},
           {"error", true, CastMode::extended, two, "preview-tv", false, false, false, ready, true},
           {"anything", true, CastMode::extended, two, "preview-tv", false, false, false, ready, false},
       }) {
    SCOPED_TRACE(c.state);
    // Screen access starts out denied, so a row that expects a permitted model proves that prepare
    // sets this itself and does not inherit it from the rig.
    test::ModelRig rig(screen_access::SimScreenAccess::State::denied);
    UISmoke::prepare(*rig.model, SmokeOptions::parse({"--ui-smoke-test", "--ui-smoke-state=" + c.state}));
    // Work that prepare put on the queue has to finish before the model is read.
    rig.queue.runUntilIdle();
    CastModel& model = *rig.model;
    EXPECT_EQ(model.permitted(), c.permitted);
    EXPECT_EQ(model.mode(), c.mode);
    // The quality is the same in every state, hence not a column of the table.
    EXPECT_EQ(model.quality().rawValue, "fullHD1080");
    EXPECT_EQ(ids(model.discovery().devices()), c.tvs);
    EXPECT_EQ(model.selectedDevice(), c.selected);
    EXPECT_EQ(model.busy(), c.busy);
    EXPECT_EQ(model.streaming(), c.streaming);
    EXPECT_EQ(model.stopping(), c.stopping);
    EXPECT_EQ(model.phase(), c.phase);
    EXPECT_EQ(model.error().has_value(), c.error);
  }
}

TEST(SmokeStates, OnlyTheWaitingStateHandsTheMirroringToTheUser) {
  // Both states select the same AirPlay TV; they differ in that only the waiting one has a session
  // under way, so only that one may show instructions.
  for (const std::string state : {"airplay-waiting", "airplay-other"}) {
    SCOPED_TRACE(state);
    test::ModelRig rig;
    UISmoke::prepare(*rig.model, SmokeOptions::parse({"--ui-smoke-test", "--ui-smoke-state=" + state}));
    rig.queue.runUntilIdle();
    const CastModel& model = *rig.model;
    if (state == "airplay-other") {
      EXPECT_FALSE(model.airPlayWaiting());
      EXPECT_TRUE(model.airPlayInstruction().empty());
      EXPECT_TRUE(model.airPlayHelp().empty());
      continue;
    }
    // The expected texts come from the same function that words the instructions, for the third
    // preview TV's name and 60 seconds of waiting, so a change of wording does not break this
    // test.
    const AirPlay::Instruction expected =
        AirPlay::instruction(AirPlayLink::waiting, "TV de la cuisine", AirPlay::SystemVersion{}, 60);
    // Without these two checks the comparisons below could pass on empty texts, and front() on an
    // empty list would be undefined behaviour.
    ASSERT_FALSE(expected.steps.empty());
    ASSERT_FALSE(expected.help.empty()) << "60 s waited bring the help";
    EXPECT_TRUE(model.airPlayWaiting());
    EXPECT_EQ(model.airPlayInstruction(), expected.steps);
    EXPECT_EQ(model.airPlayHelp(), expected.help);
    EXPECT_EQ(model.detail(), expected.steps.front());
    // The TV imposes its own settings.
    EXPECT_EQ(model.screenCount(), 1);
  }
}

TEST(SmokeStates, TilesAppearanceAndTheMadeUpTVs) {
  test::widgetApplication();
  test::ModelRig rig;
  // An AirPlay TV shares at most two screens: the tiles go to the idle Cast TV.
  UISmoke::prepare(*rig.model, SmokeOptions::parse({"--ui-smoke-tiles", "--ui-smoke-light", "--ui-smoke-dark"}));
  // Screens are numbered from 0: of the four, number 0 is the main one and number 3 is hidden,
  // leaving 1 and 2 beside it. A hidden screen still counts here.
  EXPECT_EQ(rig.model->screenCount(), 4);
  EXPECT_EQ(rig.model->tileArrangement(),
            (TileArrangement{.style = TileArrangement::Style::focus, .main = 0, .hidden = {3}}));
  EXPECT_FALSE(kit::darkAppearance()) << "light wins";
  UISmoke::prepare(*rig.model, SmokeOptions::parse({"--ui-smoke-dark"}));
  EXPECT_TRUE(kit::darkAppearance());
  // The appearance is shared by the whole process, so it is put back to light for the tests that
  // follow.
  kit::setDarkAppearance(false);

  const auto tvs = UISmoke::previewDevices();
  // Fatal, because the entries are indexed below; the check on airPlay is fatal for the same
  // reason, as it is dereferenced next.
  ASSERT_EQ(tvs.size(), 3u);
  EXPECT_EQ(tvs[0].name, "TV du salon");
  EXPECT_EQ(tvs[1].name, "Chambre");
  EXPECT_EQ(tvs[2].name, "TV de la cuisine");
  ASSERT_TRUE(tvs[2].airPlay);
  EXPECT_EQ(tvs[2].airPlay->features, 0x1E4A7FFFF7ull);
  EXPECT_EQ(tvs[2].airPlay->model, "AppleTV11,1");
}

// Runs the smoke mode with its outside effects replaced: output, quit and exit status are recorded
// instead of ending the test process, pictures go to a temporary folder, and time moves only when
// a test advances the rig's queue.
class SmokeRun : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget, and the test bodies create windows
  // straight away.
  SmokeRun() { test::widgetApplication(); }

  // Prepares the model and starts the timeline, then returns; the pictures, the result line and
  // the ending come only as the caller advances the queue. An empty folder means the fixture's
  // own.
  void run(const std::vector<std::string>& arguments, fs::path folder = {}) {
    UISmoke::run(*rig.model, {.queue = rig.queue,
                              .options = SmokeOptions::parse(arguments),
                              .folder = folder.empty() ? dir.path() : folder,
                              .quit = [this] { ++quits; },
                              .exit = [this](int status) { exits.push_back(status); },
                              .print = [this](const std::string& line) { lines.push_back(line); }});
  }
  // An image that cannot be loaded has size 0 × 0, so a picture that was never written fails the
  // size comparison.
  QSize pictureSize(const std::string& name) const {
    return QImage(QString::fromStdString((dir / name).string())).size();
  }

  testing::TempDir dir;
  test::ModelRig rig;
  // The two ways a run can end are counted apart: a finished picture run quits, while a failure or
  // an icon run exits with a status. Keeping every status in a list reveals a second exit.
  int quits = 0;
  std::vector<int> exits;
  std::vector<std::string> lines;
};

TEST_F(SmokeRun, PicturesOfTheWindowAndItsSheetThenTheLineAndTheQuit) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact);
    MainWindow window;
    // Differs from both sizes expected below, so the window can only reach them if the run resizes
    // it.
    window.resize(1000, 800);
    window.open();
    QDialog sheet(&window);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.resize(420, 300);
    sheet.show();
    // The fixture lives through both turns of the loop, so the records of the first must not count
    // for the second.
    lines.clear();
    quits = 0;

    std::vector<std::string> arguments{"--ui-smoke-test", "--ui-smoke-state=live"};
    if (compact) arguments.push_back("--ui-smoke-compact");
    run(arguments);
    // The state is in place as soon as run returns, before any virtual time has passed.
    EXPECT_TRUE(rig.model->busy());
    rig.queue.advance(UISmoke::kSettle);
    EXPECT_EQ(window.size(), compact ? QSize(880, 700) : QSize(940, 760));
    EXPECT_TRUE(lines.empty());
    // Stops one millisecond short, so that the next step proves the pictures fall due exactly at
    // kSettle + kPictures.
    rig.queue.advance(UISmoke::kPictures - 1ms);
    EXPECT_TRUE(lines.empty());
    rig.queue.advance(1ms);

    // The count of 2 is the main window and its sheet.
    ASSERT_EQ(lines, std::vector<std::string>{"UI_SMOKE_OK state=live windows=2"});
    EXPECT_EQ(pictureSize("preview.png"), window.size());
    EXPECT_EQ(pictureSize("preview-sheet.png"), QSize(420, 300));
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(rig.model->busy() || rig.model->streaming() || rig.model->stopping())
        << "the quit must not wait for a session stop";
    // Removed so that the compact turn cannot pass on the sheet picture of the first one.
    fs::remove(dir / "preview-sheet.png");
  }
}

TEST_F(SmokeRun, TheMenuOptionAddsAFreshPanelInTheRunsAppearance) {
  struct Case {
    const char* appearance;
    // The expected background colour of the panel, read from the top left pixel of its picture.
    QColor paper;
  };
  for (const Case& c : std::vector<Case>{{"--ui-smoke-light", QColor(0xF6, 0xF1, 0xE6)},
                                         {"--ui-smoke-dark", QColor(0x15, 0x17, 0x1C)}}) {
    SCOPED_TRACE(c.appearance);
    MainWindow window;
    window.open();
    lines.clear();
    run({"--ui-smoke-test", "--ui-smoke-menu", "--ui-smoke-state=live", c.appearance});
    rig.queue.advance(UISmoke::kSettle + UISmoke::kPictures);
    // The panel is gone before the windows are counted.
    ASSERT_EQ(lines, std::vector<std::string>{"UI_SMOKE_OK state=live windows=1"});
    const QImage menu(QString::fromStdString((dir / "preview-menu.png").string()));
    // Fatal, since reading a pixel from an image that failed to load would be out of range.
    ASSERT_EQ(menu.width(), 374);
    EXPECT_GT(menu.height(), 200);
    EXPECT_EQ(QColor(menu.pixel(0, 0)), c.paper);
    fs::remove(dir / "preview-menu.png");
  }
  kit::setDarkAppearance(false);
  run({"--ui-smoke-test"});
  rig.queue.advance(UISmoke::kSettle + UISmoke::kPictures);
  EXPECT_FALSE(fs::exists(dir / "preview-menu.png")) << "only with the option";
}

TEST_F(SmokeRun, MenuPicturesOfTheSourceStatesAndTheArrangement) {
  MainWindow window;
  window.open();
  // Runs one menu picture with the extra options and returns its height, checking the fixed width
  // on the way. The light appearance is set in each call so that the runs differ only by the
  // extras.
  auto height = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"--ui-smoke-test", "--ui-smoke-menu", "--ui-smoke-light"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    lines.clear();
    run(arguments);
    rig.queue.advance(UISmoke::kSettle + UISmoke::kPictures);
    EXPECT_EQ(lines.size(), 1u);
    const QImage menu(QString::fromStdString((dir / "preview-menu.png").string()));
    EXPECT_EQ(menu.width(), 374);
    // With the old picture gone, a run that writes none loads an empty image, whose width of 0
    // fails the check above.
    fs::remove(dir / "preview-menu.png");
    // Clears the made-up TVs, so the next call starts from an empty list.
    rig.model->discovery().setDevices({});
    return menu.height();
  };
  // The baseline: the next two runs use the same state plus one option, so any extra height comes
  // from that option.
  const int extended = height({"--ui-smoke-state=ready"});
  // The arrangement group open adds the placement tiles and the switch.
  EXPECT_GT(height({"--ui-smoke-state=ready", "--ui-smoke-arrange"}), extended);
  // Four tiled screens add the tile controls.
  EXPECT_GT(height({"--ui-smoke-state=ready", "--ui-smoke-tiles"}), extended);
  // A window, or an AirPlay TV (one tile, no arrangement, the sound row): other pictures, still 374 wide.
  EXPECT_GT(height({"--ui-smoke-state=window"}), 0);
  EXPECT_GT(height({"--ui-smoke-state=airplay-other"}), 0);
}

// The filled main window in the states a smoke run stages, in both sizes,
// and the preferences sheet it opens when asked.
TEST_F(SmokeRun, PicturesOfTheMainWindowsPageInEachState) {
  ModelRefresh refresh(rig.queue, *rig.model);
  struct Case {
    std::string state;
    bool compact;
    bool preferences;
    // Expected text of the session bar's button, which follows the state: one label to start, one
    // to stop, and one while the stop is under way.
    std::string title;
  };
  for (const Case& c : std::vector<Case>{{"permission", false, false, "Diffuser"},
                                         {"live", false, false, "Arrêter"},
                                         {"error", false, false, "Diffuser"},
                                         {"stopping", false, false, "Arrêt…"},
                                         {"live", true, false, "Arrêter"},
                                         {"error", true, false, "Diffuser"},
                                         {"live", false, true, "Arrêter"},
                                         {"search", false, false, "Diffuser"},
                                         {"window", false, false, "Diffuser"},
                                         {"airplay-ready", false, false, "Diffuser"}}) {
    // For example "live-compact" or "live-preferences"; it names the row in failures and the
    // picture kept at the end.
    const std::string name = c.state + (c.compact ? "-compact" : "") + (c.preferences ? "-preferences" : "");
    SCOPED_TRACE(name);
    std::vector<std::string> arguments{"--ui-smoke-test", "--ui-smoke-state=" + c.state};
    if (c.compact) arguments.push_back("--ui-smoke-compact");
    if (c.preferences) arguments.push_back("--ui-smoke-preferences");
    lines.clear();
    {
      // The window lives in an inner scope so that it is gone before the next row opens its own,
      // and a run finds just one main window.
      MainWindow window;
      // The window gets the same arguments as the run, because it is the window that opens the
      // sheet they ask for, while the run sizes it and takes the pictures.
      window.fill(refresh, {.model = *rig.model, .queue = rig.queue, .arguments = arguments});
      window.open();
      run(arguments);
      // The button has to be read before the last millisecond: the end of a run clears the busy,
      // streaming and stopping flags, after which "live" would no longer show its own label.
      rig.queue.advance(UISmoke::kSettle + UISmoke::kPictures - 1ms);
      EXPECT_EQ(window.content()->sessionBar()->button()->text().toStdString(), c.title);
      // The layout requests Qt's own loop would have run by now.
      for (int turn = 0; turn < 4; ++turn) QCoreApplication::processEvents();
      rig.queue.advance(1ms);
      ASSERT_EQ(lines.size(), 1u);
      // Only the start of the line is compared, as the number of windows after it depends on
      // whether the row has a sheet.
      EXPECT_TRUE(lines[0].starts_with("UI_SMOKE_OK state=" + c.state)) << lines[0];
      EXPECT_EQ(pictureSize("preview.png"), c.compact ? QSize(880, 700) : QSize(940, 760));
      EXPECT_EQ(fs::exists(dir / "preview-sheet.png"), c.preferences);
      if (c.preferences) { EXPECT_EQ(pictureSize("preview-sheet.png").width(), 500); }
    }
    // Kept for looking at.
    const fs::path kept = buildPath("smoke-pictures");
    // The build folder outlives the test, unlike the temporary one, so earlier pictures may
    // already be there; the copies must overwrite them or copy_file would report an error.
    fs::create_directories(kept);
    fs::copy_file(dir / "preview.png", kept / (name + ".png"), fs::copy_options::overwrite_existing);
    if (c.preferences) fs::copy_file(dir / "preview-sheet.png", kept / (name + "-sheet.png"), fs::copy_options::overwrite_existing);
    // Harmless for a row without a sheet, as removing a missing file is no error. For the next row
    // it matters, since the check above also demands that no sheet picture exists when none was
    // asked for.
    fs::remove(dir / "preview-sheet.png");
    // The next run starts from a quiet model.
    rig.model->setError(std::nullopt);
    rig.queue.runUntilIdle();
  }
}

// Each sheet a smoke option asks for, hosted with the services the program
// gives it: it shows in the sheet's picture, and nothing asks the system or
// touches the statistics consent.
TEST_F(SmokeRun, EachSheetOptionShowsItsSheetInThePictures) {
  ModelRefresh refresh(rig.queue, *rig.model);
  http::SimClient http(rig.queue);
  // A store of its own that starts empty, so any consent written by a sheet would show in the
  // check after the loop.
  base::MemoryDefaults statistics;
  base::TableAppInfo info{Json::Value(Json::objectValue)};
  model::OptInTelemetry telemetry({.queue = rig.queue, .defaults = statistics, .info = info, .http = http});
  // Counts registrations and unregistrations instead of touching the system's autostart.
  autostart::SimLaunchAtLogin launchAtLogin;
  test::RecordingOpener opener;
  struct Case {
    std::string option;
    windows::DashboardSheet sheet;
    int width;
  };
  for (const Case& c : std::vector<Case>{{"--ui-smoke-extended", windows::DashboardSheet::display, 500},
                                         {"--ui-smoke-custom", windows::DashboardSheet::resolution, 480},
                                         {"--ui-smoke-preferences", windows::DashboardSheet::preferences, 500},
                                         {"--ui-smoke-guide", windows::DashboardSheet::permission, 540},
                                         {"--ui-smoke-consent", windows::DashboardSheet::consent, 540}}) {
    SCOPED_TRACE(c.option);
    // No state option is passed, so the runs use the default state and report "state=permission".
    const std::vector<std::string> arguments{"--ui-smoke-test", c.option};
    lines.clear();
    {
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
                                .relaunch = [] { FAIL() << "a smoke run never relaunches"; },
                                .opener = opener,
                                .smokeTest = true}});
      window.open();
      // The sheet is chosen by fill and open from the arguments, before the smoke run has started.
      EXPECT_EQ(window.content()->sheet(), c.sheet);
      run(arguments);
      rig.queue.advance(UISmoke::kSettle + UISmoke::kPictures - 1ms);
      // Advancing the virtual queue does not run Qt's own events, so the sheet's pending layout is
      // handled here, just before its picture is taken.
      for (int turn = 0; turn < 4; ++turn) QCoreApplication::processEvents();
      rig.queue.advance(1ms);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("UI_SMOKE_OK state=permission")) << lines[0];
      EXPECT_EQ(pictureSize("preview-sheet.png").width(), c.width);
      EXPECT_GT(pictureSize("preview-sheet.png").height(), 200);
    }
    const fs::path kept = buildPath("smoke-pictures");
    fs::create_directories(kept);
    // "--ui-smoke" is 10 characters long, so "--ui-smoke-guide" leaves "-guide" and the file
    // becomes "sheet-guide.png".
    fs::copy_file(dir / "preview-sheet.png", kept / ("sheet" + c.option.substr(10) + ".png"),
                  fs::copy_options::overwrite_existing);
    fs::remove(dir / "preview-sheet.png");
    // Objects given to deleteLater are normally deleted by Qt's event loop, which is not running
    // here; sending those events by hand clears them before the next window opens.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    rig.queue.runUntilIdle();
  }
  // Checked once after all five sheets: showing them must not have asked for screen access, stored
  // a consent, changed the launch at login or opened anything.
  EXPECT_EQ(rig.access.requests(), 0);
  EXPECT_FALSE(statistics.object("telemetryConsent"));
  EXPECT_EQ(launchAtLogin.registrations + launchAtLogin.unregistrations, 0);
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(SmokeRun, AnythingNotMadeEndsWithAFailLineAndStatusOne) {
  struct Case {
    std::string name;
    bool window;
    // Empty for the fixture's folder. The second row names a subfolder that is never created, so
    // writing the picture there has to fail.
    fs::path folder;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"no main window", false, {}, "UI_SMOKE_FAIL window=main not found"},
           {"unwritable folder", true, dir / "missing", "UI_SMOKE_FAIL preview.png not written"},
       }) {
    SCOPED_TRACE(c.name);
    lines.clear();
    exits.clear();
    // Optional because the first row needs a run without any main window; the second row's window
    // is destroyed at the end of its turn.
    std::optional<MainWindow> window;
    if (c.window) window.emplace().open();
    run({"--ui-smoke-test"}, c.folder);
    // The extra ten seconds would bring out a second line or a second exit, as the comparisons
    // below expect exactly one of each.
    rig.queue.advance(UISmoke::kSettle + UISmoke::kPictures + 10s);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(quits, 0);
  }
}

TEST_F(SmokeRun, TheIconPathWritesTheIconAloneAndEndsStraightAway) {
  MainWindow window;
  window.open();
  // The name holds an accent and an "=", so the path must pass through option parsing and file
  // writing unchanged.
  const fs::path icon = dir / "icône=1.png";
  run({"--ui-smoke-test", "--ui-smoke-state=live", "--ui-smoke-icon=" + icon.string()});
  EXPECT_FALSE(rig.model->busy()) << "no state set-up";
  rig.queue.advance(UISmoke::kIconDelay);
  EXPECT_EQ(lines, std::vector<std::string>{"UI_SMOKE_ICON_OK"});
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(quits, 0);
  // The icon has a fixed size that does not depend on the open window.
  EXPECT_EQ(QImage(QString::fromStdString(icon.string())).size(), QSize(1024, 1024));
  // Goes on well past the ending to show that the icon run does not carry on into the window
  // pictures.
  rig.queue.advance(10s);
  EXPECT_FALSE(fs::exists(dir / "preview.png"));

  lines.clear();
  exits.clear();
  // The parent folder does not exist, so the icon cannot be written and the run must end with a
  // failure line and status 1.
  run({"--ui-smoke-test", "--ui-smoke-icon=" + (dir / "missing" / "icon.png").string()});
  rig.queue.advance(UISmoke::kIconDelay);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("UI_SMOKE_FAIL icon=")) << lines[0];
  EXPECT_EQ(exits, std::vector<int>{1});
}

}  // namespace
}  // namespace pelorin::app
