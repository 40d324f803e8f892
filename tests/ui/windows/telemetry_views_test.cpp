// The statistics consent sheet and the preferences switch over the real
// statistics service (never configured here, so nothing is sent).
#include "ui/windows/telemetry_views.h"

#include <gtest/gtest.h>

#include <QTest>

#include "platform/http/sim/sim_http_client.h"
#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

using Consent = model::OptInTelemetry::Consent;

// The views under test hold on to the service by reference, so each test builds its views after
// the service and lets them go before it is replaced or reset.
class TelemetryViewsTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    remake();
  }
  // The service goes first, while the queue and the HTTP client it was built on are still alive.
  // The virtual minute after it lets whatever is still scheduled run out before the kit is taken
  // down.
  void TearDown() override {
    telemetry_.reset();
    advance(60);  // its delayed flush ends with it
    KitTest::TearDown();
  }
  // Builds a second service over the same defaults, as a restart of the app would. The context
  // sources are pinned to a path that does not exist and a lookup that finds nothing, so the
  // machine running the test has no say in the result. The old service dies on the assignment, so
  // no view may still refer to it.
  void remake() {
    telemetry_ = std::make_unique<model::OptInTelemetry>(model::OptInTelemetry::Setup{
        queue_, defaults_, info_, http_, false,
        model::TelemetryContextSources{{}, "/nonexistent", [](const char*) { return std::nullopt; }}});
  }
  // Compares whole lines, so this suits signals without a payload: "Test.line n=2" would not count
  // as "Test.line".
  int count(const std::string& type) const {
    int n = 0;
    for (const std::string& line : telemetry_->recent()) n += line == type;
    return n;
  }

  // Declared ahead of telemetry_ because the service is built on these, and members are destroyed
  // in reverse order.
  base::MemoryDefaults defaults_;
  base::TableAppInfo info_{Json::Value(Json::objectValue)};
  http::SimClient http_{queue_};
  std::unique_ptr<model::OptInTelemetry> telemetry_;
};

TEST_F(TelemetryViewsTest, TheSwitchStartsOnOnlyForAStoredGrant) {
  // The near misses matter here: another case, or a boolean true, must not pass for a grant. The
  // empty optional stands for a key that was never written.
  const std::optional<Json::Value> stored[] = {Json::Value("granted"), Json::Value("denied"), Json::Value("unknown"),
                                               std::nullopt,           Json::Value("GRANTED"), Json::Value(true)};
  for (const auto& value : stored) {
    SCOPED_TRACE(value ? value->toStyledString() : "absent");
    value ? defaults_.set("telemetryConsent", *value) : defaults_.remove("telemetryConsent");
    remake();
    TelemetrySettingsView view(*telemetry_);
    view.show();
    // An empty optional compares unequal to a value, so the absent key expects the switch off
    // without a case of its own.
    const bool on = value == Json::Value("granted");
    EXPECT_EQ(view.toggle()->isChecked(), on);
    // Visibility is asked relative to the view, so the answer does not depend on the state of the
    // window around it.
    EXPECT_EQ(view.recentButton()->isVisibleTo(&view), on);
    EXPECT_FALSE(view.recentBlock()->isVisibleTo(&view));
    EXPECT_EQ(defaults_.object("telemetryConsent"), value) << "showing the switch writes nothing";
  }
}

TEST_F(TelemetryViewsTest, EachGestureSetsTheConsentAndOnlyAcceptingSignals) {
  enum class Gesture { accept, returnKey, decline, switchOn, switchOff, switchOffThenOn };
  struct Case {
    const char* name;
    Consent before;
    Gesture gesture;
    Consent after;
    int optedIn, closes;
  };
  // Both the sheet and the switch can end in a grant, but the opt-in line is expected from the
  // sheet alone: accepting gives 1 and switching on gives 0. Likewise the close callback belongs
  // to the sheet's two buttons and Return.
  const Case cases[] = {
      {"accept", Consent::unknown, Gesture::accept, Consent::granted, 1, 1},
      {"Return accepts", Consent::unknown, Gesture::returnKey, Consent::granted, 1, 1},
      {"decline", Consent::unknown, Gesture::decline, Consent::denied, 0, 1},
      {"switch on", Consent::denied, Gesture::switchOn, Consent::granted, 0, 0},
      {"switch off", Consent::granted, Gesture::switchOff, Consent::denied, 0, 0},
      {"switch off then on", Consent::granted, Gesture::switchOffThenOn, Consent::granted, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row stored before the new service is built, so each row starts from
    // its own consent.
    defaults_.remove("telemetryConsent");
    remake();
    telemetry_->setConsent(c.before);
    // Leaves something that could be waiting before the gesture, without which the empty queue
    // checked after switching off would prove nothing.
    telemetry_->signal("Session.started", Json::Value(Json::objectValue), std::nullopt);
    int closes = 0;
    TelemetryConsentView sheet(*telemetry_, [&] { ++closes; });
    TelemetrySettingsView settings(*telemetry_);
    sheet.show();
    settings.show();
    switch (c.gesture) {
      case Gesture::accept:
        QTest::mouseClick(sheet.acceptButton(), Qt::LeftButton);
        break;
      case Gesture::returnKey:
        // The key goes to the sheet itself and not to a button, so the sheet has to route Return
        // to accepting.
        QTest::keyClick(&sheet, Qt::Key_Return);
        break;
      case Gesture::decline:
        QTest::mouseClick(sheet.declineButton(), Qt::LeftButton);
        break;
      case Gesture::switchOn:
      case Gesture::switchOff:
        // One click flips the switch from where the row's earlier consent put it: denied goes on,
        // granted goes off.
        settings.toggle()->click();
        break;
      case Gesture::switchOffThenOn:
        settings.toggle()->click();
        settings.toggle()->click();
        EXPECT_EQ(telemetry_->queued(), 0u) << "what waited when it went off is gone";
        break;
    }
    EXPECT_EQ(telemetry_->consent(), c.after);
    EXPECT_EQ(count("Telemetry.optedIn"), c.optedIn);
    EXPECT_EQ(closes, c.closes);
    if (c.optedIn) {
      EXPECT_EQ(telemetry_->recent().back(), "Telemetry.optedIn") << "recorded under the new consent";
    }
  }
}

TEST_F(TelemetryViewsTest, RecentLinesShowAsPlainSelectableMonospacedText) {
  telemetry_->setConsent(Consent::granted);
  {
    TelemetrySettingsView view(*telemetry_);
    view.show();
    QTest::mouseClick(view.recentButton(), Qt::LeftButton);
    EXPECT_EQ(view.recentButton()->text().toStdString(), "Masquer les derniers envois");
    EXPECT_TRUE(view.recentBlock()->isVisibleTo(&view));
    EXPECT_EQ(view.recentBlock()->text().toStdString(), "Rien d’envoyé depuis l’ouverture de l’app.");
  }
  // Fourteen signals, n = 0 to 13, against a block of twelve lines: 0 and 1 drop out, so the first
  // line reads n=2 and the last n=13. The tags in the name must come through as typed.
  for (int i = 0; i < 14; ++i) {
    Json::Value payload(Json::objectValue);
    payload["n"] = i;
    payload["name"] = "<b>TV</b>";
    telemetry_->signal("Test.line", payload, std::nullopt);
  }
  TelemetrySettingsView view(*telemetry_);
  view.show();
  EXPECT_EQ(view.recentButton()->text().toStdString(), "Voir les derniers envois") << "each sheet starts hidden";
  QTest::mouseClick(view.recentButton(), Qt::LeftButton);
  const QStringList lines = view.recentBlock()->text().split('\n');
  ASSERT_EQ(lines.size(), 12);
  EXPECT_EQ(lines.front().toStdString(), "Test.line n=2, name=<b>TV</b>") << "oldest kept first";
  EXPECT_EQ(lines.back().toStdString(), "Test.line n=13, name=<b>TV</b>");
  EXPECT_EQ(view.recentBlock()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(view.recentBlock()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
  // QFontInfo reports the font really in use, where QFont would repeat what was asked for.
  EXPECT_TRUE(QFontInfo(view.recentBlock()->font()).fixedPitch());

  view.toggle()->click();
  EXPECT_FALSE(view.recentButton()->isVisibleTo(&view));
  EXPECT_FALSE(view.recentBlock()->isVisibleTo(&view));
  view.toggle()->click();
  EXPECT_TRUE(view.recentBlock()->isVisibleTo(&view)) << "the list stays open for the life of the sheet";
  // The text wraps, so the height has to be worked out from the chosen width before the picture is
  // taken.
  view.resize(480, view.heightForWidth(480));
  kit::testing::savePicture(testing::grabOnPaper(view), "telemetry_settings_recent");
}

TEST_F(TelemetryViewsTest, ConsentSheetPicture) {
  TelemetryConsentView sheet(*telemetry_, [] {});
  sheet.show();
  advance(0.5);
  sheet.adjustSize();
  const QImage picture = testing::grabOnPaper(sheet);
  kit::testing::savePicture(picture, "telemetry_consent");
  // The height is left to the sheet's contents; the fixed paper width is what this test holds it
  // to.
  EXPECT_EQ(picture.width(), PaperSheet::kWidth);
}

}  // namespace
}  // namespace pelorin::windows
