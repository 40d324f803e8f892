// What the main window says, as pure rules over a snapshot of the model:
// the hero, the session bar, the drawing seeds and the start-up sheets.
#include "ui/windows/main_status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ui/windows/content_view.h"
#include "ui/windows/dashboard_sheet.h"
#include "ui/windows/hand_rule.h"

namespace pelorin::windows {
namespace {

using namespace main_status;
using Stage = kit::CastStage;
using Change = std::function<void(MainSnapshot&)>;

// Both TVs share one host and port because these rules tell devices apart by id and show them by
// name.
CastDevice tv(const std::string& id, const std::string& name) {
  return CastDevice{.id = id, .name = name, .host = "192.0.2.1", .port = 8009};
}

// Idle, screen mode, 1080p, the TV "Salon" listed and chosen.
MainSnapshot idle() {
  MainSnapshot s;
  s.mode = CastMode::screen;
  s.quality = *VideoQuality::fromRawValue("fullHD1080");
  s.devices = {tv("salon", "Salon"), tv("chambre", "Chambre")};
  // The choice is stored as an id, while the texts show the matching device's name, "Salon". An id
  // missing from the list therefore leaves no name to show.
  s.selectedDevice = "salon";
  // The phase and detail are recognisable placeholders, so a row can tell a text passed through
  // from the model from one that the rules compose.
  s.phase = "La phase";
  s.detail = "Le détail";
  return s;
}

// Applies the change to a fresh idle snapshot, so nothing set by one row reaches the next.
MainSnapshot with(const Change& change) {
  MainSnapshot s = idle();
  change(s);
  return s;
}

const Change busy = [](MainSnapshot& s) { s.busy = true; };
// Streaming also sets busy, as a live session does in these tests. Busy alone stands for a session
// that is not live yet.
const Change streaming = [](MainSnapshot& s) { s.busy = s.streaming = true; };
const Change airPlayLive = [](MainSnapshot& s) {
  s.busy = s.streaming = true;
  s.liveIsAirPlay = true;
};

// Sums code points, not bytes or UTF-16 units. "abc" is 97 + 98 + 99 = 294. "é" is the single
// scalar 233, where its two UTF-8 bytes would give 364. "Chromecast" sums to 1033, which leaves 36
// modulo 997. The emoji counts once as 128512, not as two surrogates, and empty text gives 0.
TEST(SketchSeed, SumsUnicodeScalarsModulo997) {
  struct Case {
    std::string text;
    std::int64_t seed;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0}, {"abc", 294}, {"é", 233}, {"Chromecast", 36}, {"€", 8364 % 997}, {"😀", 128512 % 997}}) {
    EXPECT_EQ(sketchSeed(c.text), c.seed) << c.text;
  }
}

TEST(HandRule, FifteenPointsOfTheWobbleAtSeed77JoinedIntoOneCurve) {
  // The rect's middle is y = 22, and its width of 280 split into 14 gaps puts a point every 20
  // units, from x = 10 to x = 290.
  const QRectF rect(10, 20, 280, 4);
  const auto points = HandRule::points(rect);
  // A wrong count ends the test here, before the loop indexes the points.
  ASSERT_EQ(points.size(), 15u);
  for (int i = 0; i < 15; ++i) {
    // The fractional part of v lies in [0, 1). Doubling it and subtracting 1 gives [-1, 1), and
    // the factor 1.1 limits the wobble to 1.1 units on either side of the middle.
    const double v = std::sin(i * 12.9898 + 6023.941) * 43758.5453;
    const double y = 22 + (2 * (v - std::floor(v)) - 1) * 1.1;
    EXPECT_NEAR(points[i].x(), 10 + 280.0 * i / 14, 1e-6) << i;
    EXPECT_NEAR(points[i].y(), y, 1e-6) << i;
    EXPECT_LE(std::abs(points[i].y() - 22), 1.1);
  }
  // The curve has to start on the first point and end on the last, so joining the points smoothly
  // must not shorten the line.
  const QPainterPath path = HandRule::path(rect);
  EXPECT_EQ(QPointF(path.elementAt(0)), points.front());
  EXPECT_EQ(path.currentPosition(), points.back());
  EXPECT_EQ(HandRule::path(rect), path) << "the same drawing every time";
}

TEST(Hero, StageNameAndDetailByFirstMatchingRule) {
  struct Case {
    std::string name;
    Change change;
    Stage stage;
    std::string tvName;
    std::string detail;
  };
  // A named empty change lets the "ready" row use the idle snapshot as it is.
  const Change none = [](MainSnapshot&) {};
  // Several rows set two conditions at once to fix which one wins. A missing device list gives the
  // searching stage, and an error gives the failed stage only when no session is busy.
  for (const Case& c : std::vector<Case>{
           {"searching", [](MainSnapshot& s) { s.devices.clear(); }, Stage::searching, "ta télé", "On la cherche…"},
           {"ready", none, Stage::ready, "Salon", "Prête à recevoir"},
           {"chosen TV gone", [](MainSnapshot& s) { s.selectedDevice = "gone"; }, Stage::ready, "ta télé",
            "Choisis-la juste en dessous"},
           {"failed", [](MainSnapshot& s) { s.error = "Panne"; }, Stage::failed, "Salon", "Un souci, détails en bas"},
           {"kept request outside a session",
            [](MainSnapshot& s) { s.requestDeviceName = "Ancienne"; }, Stage::ready, "Salon", "Prête à recevoir"},
           {"connecting to an unlisted TV",
            [](MainSnapshot& s) {
              // The chosen id is not in the list, so the name comes from the request. The earlier
              // "chosen TV gone" row has no request and falls back to "ta télé".
              s.busy = true;
              s.selectedDevice = "gone";
              s.requestDeviceName = "Grenier";
            },
            Stage::connecting, "Grenier", "Connexion…"},
           {"reconnecting",
            [](MainSnapshot& s) {
              // The error is set on purpose: while reconnecting, the hero stays on the connecting
              // stage and does not show a failure.
              s.busy = s.reconnecting = true;
              s.error = "Coupure";
            },
            Stage::connecting, "Salon", "Reconnexion…"},
           {"AirPlay waits", [](MainSnapshot& s) { s.busy = s.airPlayWaiting = true; }, Stage::connecting, "Salon",
            "À toi : lance la recopie AirPlay"},
           {"stopping while AirPlay waits",
            [](MainSnapshot& s) { s.busy = s.stopping = s.airPlayWaiting = true; }, Stage::connecting, "Salon",
            "Arrêt en cours…"},
           {"stopping", [](MainSnapshot& s) { s.stopping = true; }, Stage::connecting, "Salon", "Arrêt en cours…"},
           {"AirPlay live, 1600 × 900, sound on the TV",
            [](MainSnapshot& s) {
              airPlayLive(s);
              // A size that matches a preset without a short name of its own is shown as width ×
              // height, just like the custom size in the next row.
              s.quality = *VideoQuality::fromSize(1600, 900);
            },
            Stage::live, "Salon", "1600 × 900 · son sur la télé"},
           {"Cast live at a custom size, sound on the TV",
            [](MainSnapshot& s) {
              streaming(s);
              s.quality = *VideoQuality::fromRawValue("custom-1700x956");
            },
            Stage::live, "Salon", "1700 × 956 · son sur la télé"},
           {"AirPlay live, sound on the Mac",
            [](MainSnapshot& s) {
              airPlayLive(s);
              // Only the rows for sound on the computer set this field. The other live rows rely
              // on the snapshot's default, which sends the sound to the TV.
              s.audioOnTV = false;
            },
            Stage::live, "Salon", "1080p · le son reste sur l’ordinateur"},
           {"Cast live, sound on the TV", streaming, Stage::live, "Salon", "1080p · son sur la télé"},
           {"Cast live in 4K, sound on the Mac",
            [](MainSnapshot& s) {
              streaming(s);
              s.audioOnTV = false;
              // Taking the first entry requires the 4K list not to be empty.
              s.quality = VideoQuality::ultraHD().front();
            },
            Stage::live, "Salon", "4K · le son reste sur l’ordinateur"},
           {"Cast live in 720p after an AirPlay session",
            [](MainSnapshot& s) {
              streaming(s);
              s.quality = *VideoQuality::fromRawValue("hd720");
            },
            Stage::live, "Salon", "720p · son sur la télé"},
       }) {
    SCOPED_TRACE(c.name);
    // The three rules read the same snapshot, so a row also shows that stage, name and detail
    // agree with each other.
    const MainSnapshot s = with(c.change);
    EXPECT_EQ(heroStage(s), c.stage);
    EXPECT_EQ(heroTVName(s), c.tvName);
    EXPECT_EQ(heroTVDetail(s), c.detail);
  }
}

TEST(Hero, SourceNameAndLocksFollowTheModel) {
  EXPECT_EQ(heroSourceName(with([](MainSnapshot& s) { s.mode = CastMode::screen; })), "tout l’écran");
  EXPECT_EQ(heroSourceName(with([](MainSnapshot& s) { s.mode = CastMode::window; })), "une fenêtre");
  EXPECT_EQ(heroSourceName(with([](MainSnapshot& s) { s.mode = CastMode::extended; })), "un écran en plus");

  EXPECT_FALSE(locked(idle()));
  // Stopping alone is enough to lock, even with no session flag set.
  EXPECT_TRUE(locked(with([](MainSnapshot& s) { s.stopping = true; })));
  // A live session leaves the device choice open unless the selected device is an AirPlay one.
  // Locked settings close it even when nothing is streaming.
  EXPECT_FALSE(deviceLocked(with(streaming)));
  EXPECT_TRUE(deviceLocked(with([](MainSnapshot& s) {
    streaming(s);
    s.selectedIsAirPlay = true;
  })));
  EXPECT_TRUE(deviceLocked(with([](MainSnapshot& s) { s.settingsLocked = true; })));
}

TEST(SessionBarRules, EveryCombinationOfTheModelsFlags) {
  struct Case {
    std::string name;
    Change change;
    Mark mark;
    std::string title;
    std::string detail;
    std::string button;
    bool stops;
    bool enabled;
    bool measures;
  };
  // Used both as input and as expected text, to show that the reason reaches the detail unchanged.
  // Rows that capture it by reference run inside this test, while it is still alive.
  const std::string reason = "Choisis une TV disponible sur le réseau.";
  // The mark, the texts and the button follow separate rules, so each row states all of them.
  // Before a cast the detail ends with the TV's name, or with "TV" when the chosen id is not
  // listed. During a live one the name is dropped.
  for (const Case& c : std::vector<Case>{
           {"ready", [](MainSnapshot&) {}, Mark::idleDot, "Tout est prêt", "Écran · 1920 × 1080 · Salon", "Diffuser",
            false, true, false},
           {"ready, TV not listed", [](MainSnapshot& s) { s.selectedDevice = "gone"; }, Mark::idleDot,
            "Tout est prêt", "Écran · 1920 × 1080 · TV", "Diffuser", false, true, false},
           {"start not possible", [&](MainSnapshot& s) { s.startUnavailableReason = reason; }, Mark::idleDot,
            "Presque prêt", reason, "Diffuser", false, false, false},
           {"starting", busy, Mark::spinner, "La phase", "Le détail", "Annuler", true, true, false},
           {"AirPlay waits",
            [](MainSnapshot& s) {
              // Waiting for AirPlay replaces only the title. The detail still comes from the
              // model, and the button still cancels.
              busy(s);
              s.airPlayWaiting = true;
            },
            Mark::spinner, "À toi : lance la recopie AirPlay", "Le détail", "Annuler", true, true, false},
           {"live, extended, custom size",
            [](MainSnapshot& s) {
              // Extended mode reads "Second écran" here, while the hero calls the same mode "un
              // écran en plus".
              streaming(s);
              s.mode = CastMode::extended;
              s.quality = *VideoQuality::fromRawValue("custom-1700x956");
            },
            Mark::liveDot, "La phase", "Second écran · 1700 × 956", "Arrêter", true, true, true},
           {"reconnecting",
            [](MainSnapshot& s) {
              busy(s);
              s.reconnecting = true;
              // Neither the error nor the reason against starting may win here. The button cancels
              // the retry instead of starting a cast, so it stays enabled.
              s.error = "Coupure";
              s.startUnavailableReason = "Une diffusion est déjà en cours.";
            },
            Mark::spinner, "La phase", "Le détail", "Annuler la reprise", true, true, false},
           {"error while idle", [](MainSnapshot& s) { s.error = "La TV ne répond pas."; }, Mark::warning,
            "La diffusion demande ton attention", "La TV ne répond pas.", "Diffuser", false, true, false},
           {"error while idle, start not possible",
            [&](MainSnapshot& s) {
              // The error takes the detail line and hides the reason, yet the reason still
              // disables the button.
              s.error = "La TV ne répond pas.";
              s.startUnavailableReason = reason;
            },
            Mark::warning, "La diffusion demande ton attention", "La TV ne répond pas.", "Diffuser", false, false,
            false},
           {"error while live",
            [](MainSnapshot& s) {
              streaming(s);
              // An error left from earlier stays hidden while a session is live.
              s.error = "Ancienne panne";
            },
            Mark::liveDot, "La phase", "Écran · 1920 × 1080", "Arrêter", true, true, true},
           {"stopping a live session",
            [](MainSnapshot& s) {
              streaming(s);
              // Stopping outranks the AirPlay wait, so the title is the phase again. The button
              // still counts as a stop button but is disabled, which prevents a second stop
              // request.
              s.stopping = s.airPlayWaiting = true;
            },
            Mark::liveDot, "La phase", "Écran · 1920 × 1080", "Arrêt…", true, false, true},
           {"stopping after the session", [](MainSnapshot& s) { s.stopping = true; }, Mark::idleDot, "La phase",
            "Écran · 1920 × 1080 · Salon", "Arrêt…", false, false, false},
           {"ended with transport figures left", [](MainSnapshot& s) { s.transportStats = "RTT 12 ms"; },
            Mark::idleDot, "Tout est prêt", "Écran · 1920 × 1080 · Salon", "Diffuser", false, true, true},
       }) {
    SCOPED_TRACE(c.name);
    const MainSnapshot s = with(c.change);
    EXPECT_EQ(statusMark(s), c.mark);
    EXPECT_EQ(statusTitle(s), c.title);
    EXPECT_EQ(statusDetail(s), c.detail);
    // Not a column of the table: the detail shows an error exactly when the mark is the warning,
    // and the two rules must keep agreeing.
    EXPECT_EQ(detailShowsError(s), c.mark == Mark::warning);
    EXPECT_EQ(primaryTitle(s), c.button);
    EXPECT_EQ(primaryStops(s), c.stops);
    EXPECT_EQ(primaryEnabled(s), c.enabled);
    // The measures show during a live session and also afterwards while transport figures remain,
    // as in the last row, where nothing is running.
    EXPECT_EQ(showsMeasures(s), c.measures);
  }
}

TEST(StartupSheet, LaunchOptionsInOrderTheLaterWinning) {
  using S = DashboardSheet;
  struct Case {
    std::vector<std::string> arguments;
    std::optional<S> current;
    std::optional<S> sheet;
  };
  // "Later" means later in the rules, not on the command line: extended gives way to custom, and
  // custom to preferences, whatever the argument order. So custom followed by extended still opens
  // the resolution sheet. Options must match exactly, so "=1" or a capital letter changes nothing.
  // Without a match the current sheet is kept, and a match replaces it.
  for (const Case& c : std::vector<Case>{
           {{}, std::nullopt, std::nullopt},
           {{"--ui-smoke-test"}, std::nullopt, std::nullopt},
           {{}, S::diagnostics, S::diagnostics},
           {{"--ui-smoke-test", "--ui-smoke-extended"}, std::nullopt, S::display},
           {{"--ui-smoke-custom"}, S::diagnostics, S::resolution},
           {{"--ui-smoke-custom", "--ui-smoke-extended"}, std::nullopt, S::resolution},
           {{"--ui-smoke-preferences", "--ui-smoke-custom", "--ui-smoke-extended"}, std::nullopt, S::preferences},
           {{"--ui-smoke-preferences=1", "--ui-smoke-Custom"}, std::nullopt, std::nullopt},
       }) {
    // Permitted and answered: no prompt of their own.
    EXPECT_EQ(startupSheet(c.arguments, c.current, true, [] { return true; }), c.sheet)
        << ::testing::PrintToString(c.arguments);
  }
}

TEST(DashboardSheetCases, RawValuesRoundTripAndNothingElseIsASheet) {
  // The list is written by hand, so a new sheet has to be added here to be covered.
  for (DashboardSheet sheet : {DashboardSheet::display, DashboardSheet::resolution, DashboardSheet::preferences,
                               DashboardSheet::diagnostics, DashboardSheet::permission, DashboardSheet::consent}) {
    EXPECT_EQ(dashboardSheet(rawValue(sheet)), sheet);
  }
  // The round trip would still pass if a raw value were renamed, so these three strings are fixed
  // here.
  EXPECT_EQ(rawValue(DashboardSheet::diagnostics), "diagnostics");
  EXPECT_EQ(rawValue(DashboardSheet::permission), "permission");
  EXPECT_EQ(rawValue(DashboardSheet::consent), "consent");
  // Matching is exact: an empty string, another case, a trailing space or a plural gives no sheet.
  for (const char* other : {"", "Display", "display ", "Consent", "permissions"}) {
    EXPECT_EQ(dashboardSheet(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace pelorin::windows
