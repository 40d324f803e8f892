// The panel's first-match rules, over snapshots: each row names the state
// that must win and the neighbours it must win over.
#include <gtest/gtest.h>

#include "app/cast_menu_values.h"
#include "app/tray_icon.h"

namespace pelorin::app {
namespace {

using kit::CastStage;

// Every flag starts false, so a row names just what it turns on. The order of the fields matters:
// the first row of the table fills all eight by position.
struct Flags {
  bool stopping = false, reconnecting = false, airPlayWaiting = false, streaming = false, busy = false;
  bool error = false, reason = false, listed = false;
};

// Builds a snapshot from one row. The capture permission is always granted here, so no row's
// result can come from its absence. The error and the reason stay unset unless their flag asks for
// them; the rows depend on their presence, and their wording is never compared.
MenuSnapshot snapshot(const Flags& f) {
  MenuSnapshot s;
  s.permitted = true;
  s.stopping = f.stopping;
  s.reconnecting = f.reconnecting;
  s.airPlayWaiting = f.airPlayWaiting;
  s.streaming = f.streaming;
  s.busy = f.busy;
  if (f.error) s.error = "La TV ne répond pas.";
  if (f.reason) s.startUnavailableReason = "Choisis une TV disponible sur le réseau.";
  // One listed TV is enough to move the idle stage from searching to ready, which is the whole
  // difference between the rows "nothing found yet" and "ready".
  if (f.listed) s.devices = {CastDevice{.id = "tv-1", .name = "Salon"}};
  return s;
}

// The flags are the input; the four fields after them are what the four menu functions must return
// for that same snapshot.
struct Row {
  const char* name;
  Flags flags;
  std::string status;
  CastStage stage;
  std::string title;
  bool disabled;
};

// Each row turns on several flags at once, so reordering the checks in a menu function breaks a
// row. The functions do not share one order: with stopping, streaming and busy set, the status and
// title speak of stopping while the stage stays live. With all eight flags set, the stage is
// connecting.
TEST(CastMenuValues, FirstMatchTablesOfStatusStageAndButton) {
  const std::vector<Row> rows = {
      {"stopping wins over everything", {true, true, true, true, true, true, true, true}, "Arrêt en cours…",
       CastStage::connecting, "Arrêt…", true},
      {"stopping while the model still streams", {.stopping = true, .streaming = true, .busy = true},
       "Arrêt en cours…", CastStage::live, "Arrêt…", true},
      {"waiting to reconnect", {.reconnecting = true, .busy = true, .error = true, .reason = true},
       "Reconnexion en cours…", CastStage::connecting, "Annuler la reprise", false},
      {"AirPlay waiting over streaming", {.airPlayWaiting = true, .streaming = true, .busy = true},
       "À toi : lance la recopie AirPlay", CastStage::connecting, "Arrêter", false},
      {"live", {.streaming = true, .busy = true, .error = true}, "En direct sur ta télé", CastStage::live, "Arrêter",
       false},
      {"connecting with an old error", {.busy = true, .error = true, .reason = true}, "Connexion en cours…",
       CastStage::connecting, "Annuler", false},
      {"failed", {.error = true, .reason = true, .listed = true}, "Une vérification est nécessaire",
       CastStage::failed, "Diffuser", true},
      {"a reason, nothing listed", {.reason = true}, "À toi de jouer", CastStage::searching, "Diffuser", true},
      {"ready", {.listed = true}, "Prêt à diffuser", CastStage::ready, "Diffuser", false},
      {"nothing found yet", {}, "Prêt à diffuser", CastStage::searching, "Diffuser", false},
  };
  for (const Row& row : rows) {
    const MenuSnapshot s = snapshot(row.flags);
    // The row's name goes into each message, since a failure in the loop would otherwise point at
    // the same line for all rows.
    EXPECT_EQ(menu::status(s), row.status) << row.name;
    EXPECT_EQ(menu::heroStage(s), row.stage) << row.name;
    EXPECT_EQ(menu::primaryTitle(s), row.title) << row.name;
    // A reason disables the button just when a click would start a cast. While busy or
    // reconnecting the same reason leaves it enabled, because the click then cancels: "connecting
    // with an old error" has a reason and expects false, "failed" has one and expects true.
    EXPECT_EQ(menu::primaryDisabled(s), row.disabled) << row.name;
  }
}

// Three locks with different reach. Busy or stopping locks in general; the choice of TV is locked
// by the settings lock or by a busy AirPlay session, so a streaming Cast leaves it open. An
// AirPlay TV counts as extended whatever the mode: "idle AirPlay" is in window mode and still
// expects true.
TEST(CastMenuValues, LocksFollowTheSessionAndTheAirPlayTV) {
  struct Case {
    const char* name;
    // These four flags and the mode are input; the last three booleans are the expected answers,
    // in the order they are checked below.
    bool busy, stopping, settingsLocked, airPlay;
    CastMode mode;
    bool locked, deviceLocked, extended;
  };
  const std::vector<Case> cases = {
      {"idle", false, false, false, false, CastMode::screen, false, false, false},
      {"starting", true, false, true, false, CastMode::screen, true, true, false},
      {"streaming Cast", true, false, false, false, CastMode::extended, true, false, true},
      {"busy AirPlay", true, false, false, true, CastMode::screen, true, true, true},
      {"idle AirPlay", false, false, false, true, CastMode::window, false, false, true},
      {"stopping", false, true, true, false, CastMode::window, true, true, false},
  };
  for (const Case& c : cases) {
    MenuSnapshot s;
    s.busy = c.busy;
    s.stopping = c.stopping;
    // Set by hand from the table, since the snapshot does not work it out from busy and stopping.
    // This lets "starting" and "streaming Cast" differ by this flag and their mode while both are
    // busy.
    s.settingsLocked = c.settingsLocked;
    s.selectedIsAirPlay = c.airPlay;
    s.mode = c.mode;
    EXPECT_EQ(menu::locked(s), c.locked) << c.name;
    EXPECT_EQ(menu::deviceLocked(s), c.deviceLocked) << c.name;
    EXPECT_EQ(menu::extended(s), c.extended) << c.name;
  }
}

// The number in the name is the display's place in the list counted from 1, not its ID: ID 9
// stands second and gives "Écran 2". The size comes from the frame's width and height, so its
// origin at 1920 does not show.
TEST(CastMenuValues, TheChosenScreenIsNamedByItsPlaceAndSize) {
  MenuSnapshot s;
  EXPECT_EQ(menu::selectedDisplayName(s), "Choisir un écran…");
  s.displays = {{.displayID = 7, .frame = {0, 0, 1920, 1080}}, {.displayID = 9, .frame = {1920, 0, 1280, 720}}};
  // An ID that no listed display has, as when a screen was unplugged, gives the same prompt as an
  // empty list.
  s.selectedDisplay = 4;
  EXPECT_EQ(menu::selectedDisplayName(s), "Choisir un écran…");
  s.selectedDisplay = 9;
  EXPECT_EQ(menu::selectedDisplayName(s), "Écran 2 · 1280 × 720");
  s.selectedDisplay = 7;
  EXPECT_EQ(menu::selectedDisplayName(s), "Écran 1 · 1920 × 1080");
}

// The snapshot is built up step by step and never reset, so each new name has to beat the ones
// already there. A selected ID alone is no name: with no listed TV and no request, the general
// wording is used.
TEST(CastMenuValues, ThePictureNamesTheListedTVThenThePendingRequestsThenNone) {
  MenuSnapshot s;
  s.selectedDevice = "tv-1";
  EXPECT_EQ(menu::heroTvName(s), "ta télé");
  s.requestDeviceName = "Salon (avant)";
  EXPECT_EQ(menu::heroTvName(s), "Salon (avant)");
  // A listed TV with another ID must not take over. The match is by the selected ID, not by the
  // list having an entry.
  s.devices = {CastDevice{.id = "tv-2", .name = "Chambre"}};
  EXPECT_EQ(menu::heroTvName(s), "Salon (avant)");
  // The selected TV is now listed, in second place, so its current name replaces the older one
  // kept by the request.
  s.devices.push_back(CastDevice{.id = "tv-1", .name = "Salon"});
  EXPECT_EQ(menu::heroTvName(s), "Salon");

  EXPECT_EQ(menu::sourceName(CastMode::screen), "Mon écran");
  EXPECT_EQ(menu::sourceName(CastMode::window), "Une fenêtre");
  EXPECT_EQ(menu::sourceName(CastMode::extended), "En plus");
}

// An error is shown even while busy, but a reason only when neither busy nor stopping. The offer
// of permission is a separate question from which row wins: "error over reason" shows the error
// and still offers it, because permission is missing.
TEST(CastMenuValues, ActionRowsErrorOverReasonAndNoReasonWhileLocked) {
  struct Case {
    const char* name;
    bool error, reason, busy, stopping, permitted;
    menu::NoticeRow row;
    bool offersPermission;
  };
  const std::vector<Case> cases = {
      {"error alone", true, false, false, false, true, menu::NoticeRow::error, false},
      {"error over reason", true, true, false, false, false, menu::NoticeRow::error, true},
      {"error while busy again", true, true, true, false, true, menu::NoticeRow::error, false},
      {"reason when idle", false, true, false, false, true, menu::NoticeRow::reason, false},
      {"reason without permission", false, true, false, false, false, menu::NoticeRow::reason, true},
      {"no reason while busy", false, true, true, false, true, menu::NoticeRow::none, false},
      {"no reason while stopping", false, true, false, true, true, menu::NoticeRow::none, false},
      {"nothing to say", false, false, false, false, true, menu::NoticeRow::none, false},
  };
  for (const Case& c : cases) {
    MenuSnapshot s;
    // One-letter texts are enough, since the functions under test return a row kind and a boolean,
    // not the text.
    if (c.error) s.error = "x";
    if (c.reason) s.startUnavailableReason = "y";
    s.busy = c.busy;
    s.stopping = c.stopping;
    s.permitted = c.permitted;
    EXPECT_EQ(menu::noticeRow(s), c.row) << c.name;
    EXPECT_EQ(menu::reasonOffersPermission(s), c.offersPermission) << c.name;
  }
}

// The line exists only while streaming; before that the mode and quality are already set and the
// result is still empty. Sound on the TV is the snapshot's default, so the first line mentions the
// TV without the test setting it.
TEST(CastMenuValues, SummaryNamesTheModeSizeAndWhereTheSoundPlays) {
  MenuSnapshot s;
  s.mode = CastMode::extended;
  // The result is dereferenced unchecked, so the raw value has to be one that VideoQuality knows.
  s.quality = *VideoQuality::fromRawValue("fullHD1080");
  EXPECT_EQ(menu::summaryLine(s), std::nullopt);
  s.streaming = true;
  EXPECT_EQ(menu::summaryLine(s), "Second écran · 1920 × 1080 · son sur la télé");
  s.audioOnTV = false;
  s.mode = CastMode::window;
  s.quality = *VideoQuality::fromRawValue("hd720");
  EXPECT_EQ(menu::summaryLine(s), "Fenêtre · 1280 × 720 · son sur l’ordinateur");
}

// Starts from the one state that refreshes, then spoils one condition at a time and restores it
// before the next, so each false has a single cause. The second argument is the smoke run.
TEST(CastMenuValues, ShowingRefreshesOnlyWhenPermittedIdleAndNotASmokeRun) {
  MenuSnapshot s;
  s.permitted = true;
  EXPECT_TRUE(menu::refreshesOnShow(s, false));
  EXPECT_FALSE(menu::refreshesOnShow(s, true));
  s.busy = true;
  EXPECT_FALSE(menu::refreshesOnShow(s, false));
  s.busy = false;
  s.stopping = true;
  EXPECT_FALSE(menu::refreshesOnShow(s, false));
  s.stopping = false;
  s.permitted = false;
  EXPECT_FALSE(menu::refreshesOnShow(s, false));
}

TEST(CastMenuValues, TrayLookAirPlayWaitingThenStreamingThenIdle) {
  MenuSnapshot s;
  s.phase = "Prêt";
  EXPECT_EQ(menu::trayLook(s), menu::TrayLook::idle);
  s.streaming = true;
  EXPECT_EQ(menu::trayLook(s), menu::TrayLook::streaming);
  // Streaming stays true here, which is what proves that the AirPlay wait is tested first.
  s.airPlayWaiting = true;
  EXPECT_EQ(menu::trayLook(s), menu::TrayLook::airPlayWaiting);
  EXPECT_EQ(menu::trayName(s), "Orvanta, Prêt");
}

// The panel is centred on the icon or pointer with a gap of 6, then pushed back inside the area.
// For the icon at 1500, QRect's integer centre is 1511, and 1511 - 187 = 1324. Its lower edge 26
// plus 6 gives 32. In the bottom panel there is no room below, so 1050 - 6 - 600 = 444.
TEST(TrayPanelPlace, UnderOrAboveTheIconElseByThePointerAlwaysInsideTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QRect available(0, 28, 1920, 1052);  // a top bar of 28
  // The width sets the limits: half is 187, and the largest x on a 1920 screen is 1920 - 374 =
  // 1546, where the icon at the right edge ends up.
  const QSize panel(374, 600);
  struct Case {
    const char* name;
    // An empty rectangle means the icon's place is unknown, and the pointer takes over. In the
    // rows with an icon the pointer is left at its default and must not matter.
    QRect icon;
    QPoint pointer;
    QRect area;
    // When the panel is taller than the area, as 600 in 400, it cannot fit. The top is then kept
    // at 0 and the lower part runs over.
    QPoint expected;
  };
  const std::vector<Case> cases = {
      {"icon in a top bar", QRect(1500, 2, 24, 24), {}, available, {1324, 32}},
      {"icon at the right edge", QRect(1890, 2, 24, 24), {}, available, {1546, 32}},
      {"icon in a bottom panel", QRect(1500, 1050, 24, 24), {}, screen, {1324, 444}},
      {"no geometry: under the pointer", QRect(), {400, 40}, available, {213, 46}},
      {"no geometry: above a low pointer", QRect(), {10, 1070}, screen, {0, 464}},
      {"taller than the area: top kept in", QRect(), {900, 500}, QRect(0, 0, 800, 400), {426, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrayIcon::panelPosition(c.icon, c.pointer, c.area, panel), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pelorin::app

namespace pelorin::app {
namespace {

using menu::MenuEntry;

// Leaves the kind at its default, which the tables below expect to be listed as Cast.
CastDevice cast(const std::string& id) { return {.id = id, .name = "Cast " + id}; }
// The prefix is part of the ID, so the entries must carry "airplay:a" and not just "a" for a
// choice to find its TV again.
CastDevice airPlay(const std::string& id) {
  return {.id = "airplay:" + id, .name = "AirPlay " + id, .kind = CastDevice::Kind::airplay};
}

// The label is the selected TV's name, then the request's, then a prompt. Entries are grouped
// without being sorted: a, 1, 2, b comes out as Cast 1, Cast 2, the section title, AirPlay a,
// AirPlay b. The ID "tv-x" matches none of them, so nothing is checked and the prompt stays.
TEST(TvCardValues, NameNoteAndEntries) {
  using Kind = MenuEntry::Kind;
  struct Case {
    const char* name;
    std::vector<CastDevice> devices;
    std::string selected;
    bool busy, airPlay, failed;
    std::optional<std::string> request;
    std::string label;
    std::optional<std::string> note;
    // Fields left out at the end of an entry keep their defaults, so a choice without a fourth
    // value is expected unchecked.
    std::vector<MenuEntry> entries;
  };
  const std::vector<Case> cases = {
      {"nothing found", {}, "tv-1", false, false, false, {}, "Choisir une télé…", "Même Wi-Fi que ton ordinateur.",
       {{Kind::text, "Aucune télé trouvée"}}},
      {"a search that could not run says why", {}, "", false, false, true, {}, "Choisir une télé…",
       "Recherche indisponible.", {{Kind::text, "Aucune télé trouvée"}}},
      {"waiting to reconnect names the request's TV", {}, "tv-1", true, false, false, "Salon", "Salon", std::nullopt,
       {{Kind::text, "Aucune télé trouvée"}}},
      {"Cast first, then the AirPlay section, in discovery order",
       {airPlay("a"), cast("1"), cast("2"), airPlay("b")}, "tv-x", false, false, false, {}, "Choisir une télé…",
       std::nullopt,
       {{Kind::choice, "Cast 1", "1"},
        {Kind::choice, "Cast 2", "2"},
        {Kind::section, "AirPlay · bêta"},
        {Kind::choice, "AirPlay a", "airplay:a"},
        {Kind::choice, "AirPlay b", "airplay:b"}}},
      {"only AirPlay TVs: the section alone", {airPlay("a")}, "airplay:a", false, true, false, {}, "AirPlay a",
       "AirPlay · bêta", {{Kind::section, "AirPlay · bêta"}, {Kind::choice, "AirPlay a", "airplay:a", true}}},
      {"the chosen Cast TV is checked", {cast("1"), cast("2")}, "2", false, false, false, {}, "Cast 2",
       std::nullopt, {{Kind::choice, "Cast 1", "1"}, {Kind::choice, "Cast 2", "2", true}}},
  };
  for (const Case& c : cases) {
    MenuSnapshot s;
    s.devices = c.devices;
    s.selectedDevice = c.selected;
    s.busy = c.busy;
    s.selectedIsAirPlay = c.airPlay;
    s.searchFailed = c.failed;
    // Set in every row, yet the ordinary search text is never expected as the note: only a failed
    // search lets the discovery note through.
    s.discoveryNote = c.failed ? "Recherche indisponible." : "Recherche sur le réseau local…";
    s.requestDeviceName = c.request;
    EXPECT_EQ(menu::destinationName(s), c.label) << c.name;
    EXPECT_EQ(menu::destinationNote(s), c.note) << c.name;
    EXPECT_EQ(menu::destinationEntries(s), c.entries) << c.name;
  }
}

// Covers the TV menu, the search button and the picture settings. They part ways for a busy
// AirPlay session that streams: the first two are off while the picture settings stay open.
TEST(TvCardValues, EnabledStatesOfTheMenusAndSwitches) {
  struct Case {
    const char* name;
    bool busy, streaming, stopping, airPlay;
    bool menuOff, searchOff, pictureOff;
  };
  const std::vector<Case> cases = {
      {"idle", false, false, false, false, false, false, false},
      {"starting", true, false, false, false, true, true, true},
      {"streaming Cast", true, true, false, false, false, false, false},
      {"busy AirPlay", true, true, false, true, true, true, false},
      {"stopping", false, false, true, false, true, true, true},
  };
  for (const Case& c : cases) {
    MenuSnapshot s;
    // One TV is listed so that an empty menu cannot be the cause of a disabled one; that case is
    // tested apart below.
    s.devices = {cast("1")};
    s.busy = c.busy;
    s.streaming = c.streaming;
    s.stopping = c.stopping;
    s.selectedIsAirPlay = c.airPlay;
    // True while starting (busy, not yet streaming) and while stopping; false once streaming, for
    // Cast and AirPlay alike.
    s.settingsLocked = (c.busy && !c.streaming) || c.stopping;
    EXPECT_EQ(menu::destinationDisabled(s), c.menuOff) << c.name;
    EXPECT_EQ(menu::deviceLocked(s), c.searchOff) << c.name;
    EXPECT_EQ(s.settingsLocked, c.pictureOff) << c.name;
  }
  MenuSnapshot empty;
  EXPECT_TRUE(menu::destinationDisabled(empty)) << "nothing to choose";
  EXPECT_FALSE(menu::deviceLocked(empty)) << "the search stays";
}

// The quality list grows with the snapshot: ten fixed rows, one more for 4K when a frame rate for
// it is known, and two more when the stored size is not among the listed ones.
TEST(PictureCardValues, PriorityAndQualityRows) {
  MenuSnapshot s;
  s.priority = CastPriority::sharp;
  const auto priorities = menu::priorityEntries(s);
  ASSERT_EQ(priorities.size(), 3u);
  EXPECT_EQ(priorities[0].text, "Réactif · Jeux, souris, vidéo");
  EXPECT_EQ(priorities[1], (MenuEntry{MenuEntry::Kind::choice, "Net · Lire, écrire, coder", "sharp", true}));
  EXPECT_EQ(priorities[2].text, "Cinéma · Films, longues vidéos");

  s.quality = *VideoQuality::fromRawValue("hd720");
  auto rows = menu::qualityEntries(s);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], (MenuEntry{MenuEntry::Kind::choice, "720p · Léger", "hd720", true}));
  EXPECT_EQ(rows[2].text, "1080p · Net");
  EXPECT_EQ(rows[3].text, "1024 × 768");

  // 4K listed last while offered; a stored 4K no longer offered checks nothing.
  s.quality = VideoQuality::ultraHD().front();
  // The short text comes from the quality alone, so it still says 4K while the list does not offer
  // it.
  EXPECT_EQ(menu::qualityShortText(s.quality), "4K");
  rows = menu::qualityEntries(s);
  EXPECT_EQ(rows.size(), 10u);
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const MenuEntry& e) { return e.checked; }));
  // A frame rate for 4K is what makes it offered: 10 + 1 = 11 rows, and the stored choice is
  // checked again.
  s.ultraHDFrameRate = 30;
  rows = menu::qualityEntries(s);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows.back(), (MenuEntry{MenuEntry::Kind::choice, "4K · Ultra HD", "uhd2160", true}));

  // 4K is still offered here, so the custom size adds a divider at 11 and itself at 12, 13 rows in
  // all. It is a text entry rather than a choice, but it carries the check mark.
  s.quality = *VideoQuality::fromSize(1600, 1000);
  EXPECT_EQ(menu::qualityShortText(s.quality), "1600 × 1000");
  rows = menu::qualityEntries(s);
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[11].kind, MenuEntry::Kind::divider);
  EXPECT_EQ(rows[12], (MenuEntry{MenuEntry::Kind::text, "1600 × 1000 · Personnalisée", "", true}));
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const MenuEntry& e) { return e.checked; }), 1);
}

// Qt reads a single "&" in an action's text as a shortcut mark and a tab as the start of the
// shortcut column, so one is doubled and the other becomes a space. Line breaks become spaces too,
// one for one; tags pass through unchanged.
TEST(PictureCardValues, ActionTextsKeepAmpersandsAndLoseTabsAndBreaks) {
  EXPECT_EQ(menu::actionText("Salon & <b>Co</b>"), "Salon && <b>Co</b>");
  EXPECT_EQ(menu::actionText("a\tb\nc\rd"), "a b c d");
}

TEST(SourceValues, TilesSeedsAndCountsByTheKindOfTV) {
  MenuSnapshot s;
  // Window mode is not offered for either kind of TV, though its tile is still defined and tested
  // below. An AirPlay TV also drops the plain screen mode and the count of 4.
  EXPECT_EQ(menu::offeredModes(s), (std::vector<CastMode>{CastMode::screen, CastMode::extended}));
  EXPECT_EQ(menu::screenCounts(s), (std::vector<std::int64_t>{1, 2, 4}));
  s.selectedIsAirPlay = true;
  EXPECT_EQ(menu::offeredModes(s), std::vector<CastMode>{CastMode::extended});
  EXPECT_EQ(menu::screenCounts(s), (std::vector<std::int64_t>{1, 2}));

  struct Case {
    CastMode mode;
    kit::Doodle doodle;
    std::int64_t seed, marker;
  };
  // The marker seed counts characters: "Écran" is 5, not its 6 bytes.
  for (const Case& c : std::vector<Case>{{CastMode::screen, kit::Doodle::laptop, 13, 5},
                                         {CastMode::window, kit::Doodle::window, 26, 7},
                                         {CastMode::extended, kit::Doodle::extend, 39, 12}}) {
    const menu::ModeTile tile = menu::modeTile(c.mode);
    EXPECT_EQ(tile.doodle, c.doodle);
    EXPECT_EQ(tile.seed, c.seed);
    EXPECT_EQ(tile.markerSeed, c.marker);
  }
}

// The mode decides which list feeds the menu, its name, its label and the fallback text, so one
// function serves both screens and windows.
TEST(SourceValues, DisplayAndWindowRowsWithTheirFallbacks) {
  MenuSnapshot s;
  EXPECT_EQ(menu::sourceEntries(s), (std::vector<MenuEntry>{{MenuEntry::Kind::text, "Aucun écran disponible"}}));
  EXPECT_EQ(menu::sourceMenuName(s), "Écran à partager");
  s.displays = {{.displayID = 4, .frame = {0, 0, 1920, 1080}}, {.displayID = 8, .frame = {0, 0, 1280, 720}}};
  s.selectedDisplay = 8;
  EXPECT_EQ(menu::sourceEntries(s), (std::vector<MenuEntry>{{MenuEntry::Kind::choice, "Écran 1 · 1920 × 1080", "4"},
                                                            {MenuEntry::Kind::choice, "Écran 2 · 1280 × 720", "8", true}}));
  EXPECT_EQ(menu::sourceMenuLabel(s), "Écran 2 · 1280 × 720");

  // The two displays stay in the snapshot, yet the menu reports no window: the other mode's list
  // must not leak in.
  s.mode = CastMode::window;
  EXPECT_EQ(menu::sourceMenuName(s), "Fenêtre à partager");
  EXPECT_EQ(menu::sourceEntries(s), (std::vector<MenuEntry>{{MenuEntry::Kind::text, "Aucune fenêtre disponible"}}));
  EXPECT_EQ(menu::sourceMenuLabel(s), "Choisir une fenêtre…");
  // The four windows cover a plain one, one with empty application name and title, one with markup
  // and a tab, and one with no application at all. An empty name and an absent application both
  // become "App".
  s.windows = {{.windowID = 1, .title = "Notes", .application = OwningApplication{1, "Éditeur"}},
               {.windowID = 2, .title = "", .application = OwningApplication{3, ""}},
               {.windowID = 3, .title = "a & <b>b</b>\tc", .application = OwningApplication{2, "Term"}},
               {.windowID = 4, .title = "Orpheline"}};
  s.selectedWindow = 2;
  const auto rows = menu::sourceEntries(s);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].text, "App — Orpheline");
  EXPECT_EQ(rows[0].text, "Éditeur — Notes");
  EXPECT_EQ(rows[1], (MenuEntry{MenuEntry::Kind::choice, "App — Sans titre", "2", true}));
  EXPECT_EQ(rows[2].text, "Term — a & <b>b</b>\tc");
  // Entries keep outside text as it came; escaping is left to this step, so the label and the
  // comparisons see the real title.
  EXPECT_EQ(menu::actionText(rows[2].text), "Term — a && <b>b</b> c");
  EXPECT_EQ(menu::sourceMenuLabel(s), "App — Sans titre");
}

}  // namespace
}  // namespace pelorin::app
