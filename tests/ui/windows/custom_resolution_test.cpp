/*
 * Checks custom size entry from the typed text to the quality stored in the model. Table tests
 * cover the text functions: parsing one field, picking the message for a pair, and building the
 * status line, where a lock hides the message and a valid pair shows its size. The fixture tests
 * then drive a real view in its own window and read the outcome from the shared model and from a
 * counter raised by the view's dismiss callback. They call open() before typing or checking focus.
 */
#include "ui/windows/custom_resolution.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>

#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

using custom_resolution::parse;
using Dimension = CustomResolutionView::Dimension;

// A negative number parses, so the message test can expect a range error for "-5" and not the
// number error. Both ends of the 64-bit range are accepted, and one step beyond either end gives
// nullopt instead of wrapping.
TEST(CustomResolutionParse, TrimsThenReadsOneSignedDecimalWithin64Bits) {
  struct Case {
    QString text;
    std::optional<std::int64_t> parsed;
  };
  const Case cases[] = {
      {" 1280 ", 1280},
      {"\t\n1280\r\n", 1280},
      {QString::fromUtf16(u"\u00A0\u2009\u3000800\u202F\u205F\u0085\u2028"), 800},
      {"+800", 800},
      {"0800", 800},
      {"-5", -5},
      {"12a", std::nullopt},
      {"1 280", std::nullopt},
      {"1.0", std::nullopt},
      {"1280px", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {QString::fromUtf16(u"\uFF11\uFF12\uFF18\uFF10"), std::nullopt},  // full-width digits
      {QString::fromUtf16(u"\u0661\u0662"), std::nullopt},                // Arabic-Indic digits
      {QString::fromUtf16(u"\u200B1280"), std::nullopt},                  // zero width space is not trimmed
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.parsed) << c.text.toStdString();
}

// The order is width is a number, height is a number, width range, height range, then even. So
// 5000 with an empty height reports the height, and 1281 × 1200 reports the height range although
// 1281 is odd. Both ends of each range are allowed, and nullopt means the pair is valid.
TEST(CustomResolutionMessages, FirstBrokenRuleWins) {
  const std::string width = "Saisis une largeur en pixels, sans décimale.";
  const std::string height = "Saisis une hauteur en pixels, sans décimale.";
  const std::string widthRange = "Choisis une largeur comprise entre 640 et 1920 pixels.";
  const std::string heightRange = "Choisis une hauteur comprise entre 360 et 1080 pixels.";
  const std::string even = "Utilise des nombres pairs pour la largeur et la hauteur, par exemple 1366 × 768.";
  struct Case {
    const char* width;
    const char* height;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"abc", "", width},  // both wrong: the width's
      {"5000", "", height},
      {"-5", "720", widthRange},
      {"638", "720", widthRange},
      {"640", "720", std::nullopt},
      {"1920", "720", std::nullopt},
      {"1922", "720", widthRange},
      {"1280", "358", heightRange},
      {"1280", "360", std::nullopt},
      {"1280", "1080", std::nullopt},
      {"1280", "1082", heightRange},
      {"1281", "1200", heightRange},
      {"1365", "768", even},
      {"1366", "768", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(custom_resolution::validationMessage(c.width, c.height), c.message) << c.width << " × " << c.height;
  }
}

// The locked row has unreadable fields on purpose: the wait text must still win. The ratio is not
// simply the reduced fraction, since 1280 × 800 reduces to 8:5 but is expected as 16:10. Spaces
// around the input must not reach the text.
TEST(CustomResolutionStatus, LockThenMessageThenSizeAndRatio) {
  using Tone = custom_resolution::Status::Tone;
  struct Case {
    bool locked;
    const char* width;
    const char* height;
    Symbol symbol;
    std::string text;
    Tone tone;
  };
  const Case cases[] = {
      {true, "abc", "", Symbol::hourglass, "Patiente pendant la connexion…", Tone::secondary},
      {false, "1365", "768", Symbol::exclamationCircle,
       "Utilise des nombres pairs pour la largeur et la hauteur, par exemple 1366 × 768.", Tone::warning},
      {false, "1280", "720", Symbol::checkmarkCircle, "1280 × 720 pixels · format 16:9", Tone::accent},
      {false, " 1280", "800 ", Symbol::checkmarkCircle, "1280 × 800 pixels · format 16:10", Tone::accent},
  };
  for (const Case& c : cases) {
    const custom_resolution::Status status = custom_resolution::status(c.locked, c.width, c.height);
    EXPECT_EQ(status.symbol, c.symbol) << c.text;
    EXPECT_EQ(status.text, c.text);
    EXPECT_EQ(status.tone, c.tone) << c.text;
  }
}

// Holds one view on the fixture's model. The host window owns the view as its Qt parent, so the
// raw view pointer is valid only while that host lives.
class CustomResolutionTest : public testing::WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    // A window of its own, so that focus can move between the fields.
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The callback only counts and closes nothing, so one test can dismiss the same view several
    // times.
    view = new CustomResolutionView(model(), [this] { ++dismissed; }, host.get());
    layout->addWidget(view);
  }
  void TearDown() override {
    // The view was built on model(), so it is destroyed before the base fixture tears down.
    host.reset();
    WindowsTest::TearDown();
  }
  // Keyboard focus needs an active window, so the host is shown and activated, and pending events
  // are processed, before a test looks at hasFocus().
  void open() {
    host->show();
    host->activateWindow();
    QApplication::setActiveWindow(host.get());
    QCoreApplication::processEvents();
  }
  QLineEdit* width() { return view->field(Dimension::width); }
  QLineEdit* height() { return view->field(Dimension::height); }

  std::unique_ptr<QWidget> host;
  CustomResolutionView* view = nullptr;
  int dismissed = 0;
};

TEST_F(CustomResolutionTest, OpensOnTheCurrentQualityWithFocusOnWidth) {
  // The view has existed since SetUp, so its fields must pick up a quality set after construction.
  // 3840 × 2160 breaks both ranges, and the width's message comes first.
  model().setQuality(*VideoQuality::fromRawValue("uhd2160"));
  open();
  EXPECT_EQ(width()->text(), "3840");
  EXPECT_EQ(height()->text(), "2160");
  EXPECT_TRUE(width()->hasFocus());
  EXPECT_EQ(view->statusLabel()->text().toStdString(), "Choisis une largeur comprise entre 640 et 1920 pixels.");
  EXPECT_EQ(view->statusSymbol()->symbol(), Symbol::exclamationCircle);
  EXPECT_FALSE(view->applyButton()->isEnabled());
  // This is the view's own width in pixels, not the fixture's width() helper, which returns the
  // line edit.
  EXPECT_EQ(view->width(), 480);
}

TEST_F(CustomResolutionTest, ReturnInWidthMovesToHeightAndReturnInHeightApplies) {
  open();
  width()->setText("1600");
  // With the starting height of 720, 1600 × 720 is already a valid pair. Had this key also
  // applied, the quality and the counter would have changed.
  QTest::keyClick(width(), Qt::Key_Return);
  EXPECT_TRUE(height()->hasFocus());
  EXPECT_EQ(dismissed, 0);
  EXPECT_EQ(model().quality().rawValue, "hd720");  // never reached the default button

  height()->setText("1000");
  QTest::keyClick(height(), Qt::Key_Return);
  EXPECT_EQ(model().quality().rawValue, "custom-1600x1000");
  EXPECT_EQ(dismissed, 1);
}

// A pair that matches a preset must store the preset's raw value, not a custom one, and spaces
// around the number do not prevent the match.
TEST_F(CustomResolutionTest, ApplyPicksThePresetOfThatSizeAndStopsWhenInvalidOrLocked) {
  open();
  width()->setText(" 1920 ");
  height()->setText("1080");
  view->applyButton()->click();
  EXPECT_EQ(model().quality().rawValue, "fullHD1080");
  EXPECT_EQ(dismissed, 1);

  width()->setText("1280");
  height()->setText("721");
  EXPECT_FALSE(view->applyButton()->isEnabled());
  // Calling apply() directly bypasses the disabled button, so this shows that the method itself
  // refuses the odd height 721.
  view->apply();
  EXPECT_EQ(model().quality().rawValue, "fullHD1080");
  EXPECT_EQ(dismissed, 1);

  // The pair is made valid before the lock, so that only the lock can explain the refusal below.
  height()->setText("720");
  starting();
  EXPECT_FALSE(width()->isEnabled());
  EXPECT_FALSE(height()->isEnabled());
  EXPECT_FALSE(view->applyButton()->isEnabled());
  EXPECT_EQ(view->statusLabel()->text().toStdString(), "Patiente pendant la connexion…");
  view->apply();
  EXPECT_EQ(model().quality().rawValue, "fullHD1080");
  // The fields keep what was typed.
  model().setBusy(false);
  EXPECT_EQ(height()->text(), "720");
  // Either action would raise the counter to 2. The change to hd720 is what proves that Return
  // applied the size instead of pressing Cancel.
  QTest::keyClick(view->cancelButton(), Qt::Key_Return);  // the sheet's default action
  EXPECT_EQ(model().quality().rawValue, "hd720");
  EXPECT_EQ(dismissed, 2);
}

// 1024 × 720 would be a valid pair, so the unchanged quality shows that neither way of closing
// applies it. Each adds one to the counter.
TEST_F(CustomResolutionTest, CancelAndEscapeClose) {
  open();
  width()->setText("1024");
  view->cancelButton()->click();
  QTest::keyClick(width(), Qt::Key_Escape);
  EXPECT_EQ(dismissed, 2);
  EXPECT_EQ(model().quality().rawValue, "hd720");
}

// Saves one picture per theme and compares nothing. The light one shows the warning state, as
// 2160p is out of range, and the dark one shows a valid size.
TEST_F(CustomResolutionTest, Pictures) {
  for (bool dark : {false, true}) {
    setDark(dark);
    model().setQuality(*VideoQuality::fromRawValue(dark ? "fullHD1080" : "uhd2160"));
    // Replacing the host deletes the previous view with it, so view dangles until it is assigned
    // again below.
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view = new CustomResolutionView(model(), [] {}, host.get());
    layout->addWidget(view);
    open();
    host->resize(host->sizeHint());
    advance(2);
    kit::testing::savePicture(kit::testing::grabWidget(*host), dark ? "custom_resolution_dark" : "custom_resolution_light");
  }
}

}  // namespace
}  // namespace pelorin::windows
