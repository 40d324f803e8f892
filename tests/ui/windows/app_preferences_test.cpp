// The launch-at-login block on the simulated autostart entry: it shows what
// the desktop reports, after a show, a switch or a return to the application.
#include "ui/windows/app_preferences.h"

#include <gtest/gtest.h>

#include <QTest>

#include "platform/autostart/sim/sim_launch_at_login.h"
#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

using autostart::Status;

const std::string kApproval = "Autorise Orvanta dans Réglages Système → Général → Ouverture pour terminer l’activation.";

// Every view in these tests is built on this one simulated service, whose status, failure and
// counters the tests set or read directly.
class AppPreferencesTest : public kit::testing::KitTest {
 protected:
  // Gives the text a user would read, or nothing when the notice is hidden, even if its label
  // still holds an old text. isVisibleTo() asks about the notice relative to the view, so the view
  // itself need not be on screen.
  std::string notice(const AppPreferencesView& view) const {
    return view.notice()->isVisibleTo(&view) ? view.noticeLabel()->text().toStdString() : "";
  }
  autostart::SimLaunchAtLogin service_;
};

TEST_F(AppPreferencesTest, ShowsTheStatusReadWhenShown) {
  struct Case {
    Status status;
    bool on;
    std::string notice;
  };
  // An entry waiting for approval counts as switched on and also shows a notice; one that is not
  // found looks just like one that was never registered.
  const Case cases[] = {{Status::notRegistered, false, ""},
                        {Status::enabled, true, ""},
                        {Status::requiresApproval, true, kApproval},
                        {Status::notFound, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    service_.current = c.status;
    AppPreferencesView view(service_);
    EXPECT_FALSE(view.toggle()->isChecked()) << "nothing is read before the block shows";
    view.show();
    EXPECT_EQ(view.toggle()->isChecked(), c.on);
    EXPECT_EQ(notice(view), c.notice);
  }
}

TEST_F(AppPreferencesTest, TheSwitchAsksTheDesktopAndShowsWhatItReportsThen) {
  struct Case {
    const char* name;
    Status before;
    Status afterRegistering;
    std::optional<std::string> failure;
    bool on;
    std::string notice;
  };
  // A failed request leaves the status as it was, so the switch goes back: failing to turn on ends
  // off, and failing to turn off ends on.
  const Case cases[] = {
      {"on", Status::notRegistered, Status::enabled, std::nullopt, true, ""},
      {"on, pending approval", Status::notRegistered, Status::requiresApproval, std::nullopt, true, kApproval},
      {"off", Status::enabled, Status::enabled, std::nullopt, false, ""},
      {"on, failing", Status::notRegistered, Status::enabled, "Dossier en lecture seule", false,
       "Impossible d’enregistrer ce réglage : Dossier en lecture seule"},
      {"off, failing", Status::enabled, Status::enabled, "Dossier en lecture seule", true,
       "Impossible d’enregistrer ce réglage : Dossier en lecture seule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the counters and the failure left by the previous case; without this the count of one
    // below would hold only for the first.
    service_ = {};
    service_.current = c.before;
    service_.statusAfterRegistering = c.afterRegistering;
    service_.failure = c.failure;
    AppPreferencesView view(service_);
    view.show();
    view.toggle()->click();
    // Exactly one request, whichever direction. Setting the switch to the reported state
    // afterwards must not send another.
    EXPECT_EQ(service_.registrations + service_.unregistrations, 1);
    EXPECT_EQ(view.toggle()->isChecked(), c.on);
    EXPECT_EQ(notice(view), c.notice);
    EXPECT_EQ(view.noticeLabel()->textFormat(), Qt::PlainText);
  }
}

TEST_F(AppPreferencesTest, ReturningToTheApplicationReadsAgain) {
  service_.failure = "Dossier en lecture seule";
  AppPreferencesView view(service_);
  view.show();
  view.toggle()->click();
  ASSERT_FALSE(notice(view).empty());
  const int reads = service_.reads;
  // Emitting the signal directly stands for the user leaving and returning, with no real window
  // focus involved.
  emit qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(service_.reads, reads) << "only a return to active reads";
  // Meanwhile the user approved the entry elsewhere.
  service_.current = Status::enabled;
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  // The failure is still set in the service, but reading the status does not meet it; only a new
  // request would.
  EXPECT_EQ(notice(view), "") << "the failure text goes with the next read";
  EXPECT_TRUE(view.toggle()->isChecked());

  service_.current = Status::requiresApproval;
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(notice(view), kApproval);
  // Takes the height the wrapped notice needs at this width, so the picture does not cut it off.
  view.resize(480, view.heightForWidth(480));
  kit::testing::savePicture(testing::grabOnPaper(view), "app_preferences_approval");
}

}  // namespace
}  // namespace pelorin::windows
