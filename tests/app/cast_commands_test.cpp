/*
 * Checks the menu and tray items built over one cast model: which items exist for which callbacks,
 * their texts and shortcuts, when they are enabled and what triggering them runs. The tests make a
 * CastCommands on the rig's model with callbacks that mostly count, install it into a menu bar or
 * fill a tray menu where the layout matters, then change the model or trigger an action. The model
 * is the shared state: the tests write to it directly and expect the enabled states to follow at
 * once, with no run of the queue in between.
 */
#include "app/cast_commands.h"

#include <gtest/gtest.h>

#include <QMenu>

#include "app/app_fixture.h"

namespace pelorin::app {
namespace {

using test::widgetApplication;

// A separator is written as a dash, so one list comparison checks texts, order and grouping
// together.
QStringList titles(const QList<QAction*>& actions) {
  QStringList result;
  for (QAction* action : actions) result << (action->isSeparator() ? "—" : action->text());
  return result;
}

class CastCommandsTest : public ::testing::Test {
 protected:
  // Qt requires an application object before any widget exists; the menu bars the tests make come
  // after this constructor.
  CastCommandsTest() { widgetApplication(); }

  // The callbacks hold this and add to the counters below, so a test can tell which one an action
  // ran. With false, startSelected and stop stay unset, which is what leaves their items out.
  CommandActions actions(bool sessionOperations = true) {
    CommandActions result{.quit = [this] { ++quits; }, .openMain = [this] { ++opened; }, .helpAddress = std::nullopt};
    if (sessionOperations) {
      result.startSelected = [this] { ++starts; };
      result.stop = [this] { ++stops; };
    }
    return result;
  }
  // A TV and a screen chosen, permission granted: a start is possible.
  void makeStartPossible() {
    rig.model->discovery().setDevices({CastDevice{"tv", "TV", "192.0.2.1", 8009, "Chromecast"}});
    rig.model->choose("tv");
    rig.model->setMode(CastMode::screen);
    rig.listing.content.displays = {ShareableDisplay{.displayID = 1, .frame = {0, 0, 1920, 1080}}};
    rig.model->refreshSources();
    rig.queue.runUntilIdle();
    // The display is chosen after the queue has run, so that whatever refreshSources posted is
    // done by then.
    rig.model->setSelectedDisplay(1);
  }

  // Each test's CastCommands is a local of the test body, so it is gone before the model it refers
  // to.
  test::ModelRig rig;
  int quits = 0, opened = 0, starts = 0, stops = 0;
};

TEST_F(CastCommandsTest, MenusItemsAndShortcuts) {
  QMenuBar bar;
  int checks = 0;
  // openContact is left unset here, so neither the first menu nor the help menu holds a contact
  // item.
  CastCommands commands(*rig.model, {.quit = [] {}, .openMain = [] {}, .helpAddress = "https://aide.example/",
                                     .startSelected = [] {}, .stop = [] {}, .checkForUpdates = [&] { ++checks; }});
  commands.install(bar);
  ASSERT_EQ(titles(bar.actions()), (QStringList{"Orvanta", "Diffusion", "Aide"}));
  EXPECT_EQ(titles(bar.actions()[0]->menu()->actions()),
            (QStringList{"Rechercher les mises à jour…", "—", "Quitter Orvanta"}));
  commands.updatesAction()->trigger();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(titles(bar.actions()[1]->menu()->actions()),
            (QStringList{"Démarrer la diffusion", "Arrêter la diffusion", "—", "Préparer un second écran", "—",
                         "Oublier l’identité de la TV choisie"}));
  EXPECT_EQ(titles(bar.actions()[2]->menu()->actions()), QStringList{"Aide en ligne"});
  EXPECT_EQ(commands.quitAction()->shortcut(), QKeySequence("Ctrl+Q"));
  EXPECT_EQ(commands.startAction()->shortcut(), QKeySequence("Ctrl+Shift+S"));
  EXPECT_EQ(commands.stopAction()->shortcut(), QKeySequence("Ctrl+."));
  EXPECT_EQ(commands.secondScreenAction()->shortcut(), QKeySequence("Ctrl+Shift+E"));
  // Qt's default is a window shortcut, which could leave the keys dead while another window of the
  // program has the focus.
  for (QAction* action : {commands.quitAction(), commands.startAction(), commands.stopAction()}) {
    EXPECT_EQ(action->shortcutContext(), Qt::ApplicationShortcut) << action->text().toStdString();
  }
}

// Items whose operation or address is missing are left out, never empty.
TEST_F(CastCommandsTest, WithoutOperationsOrAddressTheirItemsAreLeftOut) {
  QMenuBar bar;
  CastCommands commands(*rig.model, actions(false));
  commands.install(bar);
  // With neither a help address nor a contact callback the third menu would have nothing in it, so
  // the bar holds two.
  ASSERT_EQ(titles(bar.actions()), (QStringList{"Orvanta", "Diffusion"}));
  // The start and stop pair goes together with the separator after it, so the menu does not begin
  // with a dash.
  EXPECT_EQ(titles(bar.actions()[1]->menu()->actions()),
            (QStringList{"Préparer un second écran", "—", "Oublier l’identité de la TV choisie"}));
  // The accessor of a left-out item gives null, so a caller must check it before use.
  EXPECT_EQ(commands.startAction(), nullptr);
  EXPECT_EQ(commands.helpAction(), nullptr);
  EXPECT_EQ(commands.updatesAction(), nullptr);
}

TEST_F(CastCommandsTest, TheContactWindowOpensFromTheApplicationAndHelpMenusAndTheTray) {
  int contacts = 0;
  CommandActions withContact = actions();
  withContact.openContact = [&] { ++contacts; };
  withContact.checkForUpdates = [] {};
  struct Case {
    std::string name;
    std::optional<std::string> help;
    QStringList helpMenu, tray;
  };
  // The tray has no update check and no forget item, although checkForUpdates is set and the menu
  // bar shows its item.
  for (const Case& c : std::vector<Case>{
           {"with the help page", "https://aide.example/", {"Écrire au fondateur…", "Aide en ligne"},
            {"Démarrer la diffusion", "Arrêter la diffusion", "Préparer un second écran", "—", "Écrire au fondateur…",
             "Aide en ligne", "Quitter Orvanta"}},
           {"without", std::nullopt, {"Écrire au fondateur…"},
            {"Démarrer la diffusion", "Arrêter la diffusion", "Préparer un second écran", "—", "Écrire au fondateur…",
             "Quitter Orvanta"}},
       }) {
    SCOPED_TRACE(c.name);
    withContact.helpAddress = c.help;
    QMenuBar bar;
    QMenu tray;
    CastCommands commands(*rig.model, withContact);
    commands.install(bar);
    commands.fill(tray);
    ASSERT_EQ(titles(bar.actions()), (QStringList{"Orvanta", "Diffusion", "Aide"}));
    EXPECT_EQ(titles(bar.actions()[0]->menu()->actions()),
              (QStringList{"Rechercher les mises à jour…", "Écrire au fondateur…", "—", "Quitter Orvanta"}));
    EXPECT_EQ(titles(bar.actions()[2]->menu()->actions()), c.helpMenu);
    EXPECT_EQ(titles(tray.actions()), c.tray);

    // Never disabled, whatever the session does.
    rig.model->setBusy(true);
    // Busy and stopping together turn off start, stop and second screen, so this is the hardest
    // state for the contact items to stay enabled in.
    rig.model->setStopping(true);
    // Index 1 of the first menu is the contact item, behind the update check; in the help menu it
    // comes first, at index 0.
    for (QAction* action : {bar.actions()[0]->menu()->actions()[1], bar.actions()[2]->menu()->actions()[0]}) {
      EXPECT_TRUE(action->isEnabled());
      action->trigger();
    }
    rig.model->setBusy(false);
    rig.model->setStopping(false);
  }
  // Two cases with two triggers each make four, and none of them brings the main window forward.
  EXPECT_EQ(contacts, 4);
  EXPECT_EQ(opened, 0);
}

TEST_F(CastCommandsTest, EnabledStatesFollowTheSessionFlags) {
  CastCommands commands(*rig.model, actions());
  struct Case {
    bool busy, stopping;
    bool start, stop, secondScreen;
  };
  // Start needs both flags clear, stop needs busy without stopping, and second screen needs only
  // busy to be false. The last row, stopping without busy, is the one that tells start and second
  // screen apart.
  for (const Case& c : std::vector<Case>{{false, false, true, false, true},
                                         {true, false, false, true, false},
                                         {true, true, false, false, false},
                                         {false, true, false, false, true}}) {
    SCOPED_TRACE(::testing::Message() << "busy " << c.busy << " stopping " << c.stopping);
    rig.model->setBusy(c.busy);
    rig.model->setStopping(c.stopping);
    // No TV is chosen in this test, yet the first row expects start to be enabled: the item
    // follows the two flags, not whether a start is possible.
    EXPECT_EQ(commands.startAction()->isEnabled(), c.start);
    EXPECT_EQ(commands.stopAction()->isEnabled(), c.stop);
    EXPECT_EQ(commands.secondScreenAction()->isEnabled(), c.secondScreen);
  }
}

// Only a chosen TV whose identity is remembered can be forgotten, never while
// a session runs; forgetting leaves the other TVs' identities alone.
TEST_F(CastCommandsTest, TheChosenTVsIdentityIsForgottenFromTheMenu) {
  CastCommands commands(*rig.model, actions());
  CastPreferences& memory = rig.model->preferences();
  makeStartPossible();
  EXPECT_FALSE(commands.forgetIdentityAction()->isEnabled());
  memory.setDeviceIdentity("ab01", "tv");
  memory.setDeviceIdentity("cd02", "other");
  // Choosing nothing and then the TV again gives the item an occasion to look at the preferences
  // after the two writes above.
  rig.model->choose("");
  rig.model->choose("tv");
  EXPECT_TRUE(commands.forgetIdentityAction()->isEnabled());
  rig.model->setBusy(true);
  EXPECT_FALSE(commands.forgetIdentityAction()->isEnabled());
  rig.model->setBusy(false);
  commands.forgetIdentityAction()->trigger();
  EXPECT_EQ(memory.deviceIdentity("tv"), std::nullopt);
  EXPECT_EQ(memory.deviceIdentity("other"), "cd02");
  // After forgetting, the item turns off by itself, with no new choice in between.
  EXPECT_FALSE(commands.forgetIdentityAction()->isEnabled());
}

TEST_F(CastCommandsTest, AStartThatIsNotPossibleOnlyBringsTheMainWindowForward) {
  CastCommands commands(*rig.model, actions());
  ASSERT_TRUE(rig.model->startUnavailableReason());  // no TV yet
  commands.startAction()->trigger();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(starts, 0);

  makeStartPossible();
  // The reason is streamed only when the assertion fails, which is just when the optional holds a
  // value to read.
  ASSERT_FALSE(rig.model->startUnavailableReason()) << *rig.model->startUnavailableReason();
  commands.startAction()->trigger();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(opened, 1);

  // A disabled QAction ignores trigger(), so the session must be busy before stop can run.
  rig.model->setBusy(true);
  commands.stopAction()->trigger();
  EXPECT_EQ(stops, 1);
  commands.quitAction()->trigger();
  EXPECT_EQ(quits, 1);
}

TEST_F(CastCommandsTest, SecondScreenSwitchesToExtendedScreensAndShowsTheMainWindow) {
  CastCommands commands(*rig.model, actions());
  // Starting from the window mode makes the change to extended visible whatever mode the model
  // begins with.
  rig.model->setMode(CastMode::window);
  commands.secondScreenAction()->trigger();
  EXPECT_EQ(rig.model->mode(), CastMode::extended);
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace pelorin::app
