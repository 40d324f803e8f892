// Where the keyboard is: each of the kit's controls, and the platform's own
// that the kit's style draws, shows a ring once Tab brings the focus to it,
// in light and dark, and shows none when a click gives it the focus.
#include "ui/kit/focus_mark.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <vector>

#include "kit_fixture.h"
#include "ui/kit/controls.h"
#include "ui/kit/widget_look.h"

namespace pelorin::kit {
namespace {

// Pixels of `a` and `b` whose channels differ by more than a faint shade.
int markedPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return a.width() * a.height();
  const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
  int marked = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int column = 0; column < x.width(); ++column) {
      const QRgb p = x.pixel(column, row), q = y.pixel(column, row);
      const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
      if (d > 64) ++marked;
    }
  }
  return marked;
}

// A ring, not a stray pixel: a clear mark covers at least this many pixels.
constexpr int kClearMark = 40;

class FocusMarkTest : public testing::KitTest {
 protected:
  // The controls in a row on paper, in tab order, each named. The kit's
  // style is the application's (the appearance puts it in place).
  struct Row {
    QWidget window;
    std::vector<std::pair<const char*, QWidget*>> controls;
  };

  std::unique_ptr<Row> makeRow() {
    auto row = std::make_unique<Row>();
    row->window.setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(&row->window);
    const auto add = [&](const char* name, QWidget* control) {
      layout->addWidget(control);
      row->controls.push_back({name, control});
    };
    add("primary button", new SketchButton("Diffuser", SketchButton::Kind::primary, true));
    auto* settings = new SketchButton({}, SketchButton::Kind::secondary);
    settings->setDoodle(Doodle::sliders);
    add("settings button", settings);
    add("quiet button", new SketchButton("Annuler", SketchButton::Kind::quiet));
    auto* text = new QLabel("Réactif");
    text->setFont(kitFont(13, QFont::Medium));
    add("selected tile", new ChoiceTile(text, true, 12, 12, 1, true));
    auto* box = new QCheckBox;
    box->setChecked(true);
    add("switch", box);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 4);
    slider->setValue(2);
    slider->setMinimumWidth(90);
    add("slider", slider);
    auto* picker = new QComboBox;
    picker->addItems({"Écran 1", "Écran 2"});
    add("picker", picker);
    auto* menu = new QToolButton;
    menu->setText("720p");
    menu->setAutoRaise(true);
    add("menu", menu);
    row->window.show();
    row->window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&row->window));
    return row;
  }
};

TEST_F(FocusMarkTest, TabShowsARingOnEachControlInLightAndDark) {
  for (const bool dark : {false, true}) {
    setDarkAppearance(dark);
    auto row = makeRow();
    // From the last control, Tab goes round to the first.
    row->controls.back().second->setFocus(Qt::OtherFocusReason);
    std::vector<QImage> unfocused;
    for (const auto& [name, control] : row->controls) unfocused.push_back(control->grab().toImage());
    for (std::size_t i = 0; i < row->controls.size(); ++i) {
      const auto& [name, control] = row->controls[i];
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      ASSERT_EQ(QApplication::focusWidget(), control) << name;
      const QImage focused = control->grab().toImage();
      testing::savePicture(focused, std::string("focus-") + (dark ? "dark-" : "light-") + std::to_string(i));
      EXPECT_GE(markedPixels(focused, unfocused[i]), kClearMark) << name << (dark ? " in dark" : " in light");
    }
  }
}

TEST_F(FocusMarkTest, AClickGivesTheFocusWithoutARingAndTakesTheRingAway) {
  auto row = makeRow();
  auto* quiet = row->controls[2].second;
  auto* tile = row->controls[3].second;
  const QImage quietAlone = quiet->grab().toImage(), tileAlone = tile->grab().toImage();

  QTest::mouseClick(quiet, Qt::LeftButton);
  ASSERT_EQ(QApplication::focusWidget(), quiet);
  EXPECT_LT(markedPixels(quiet->grab().toImage(), quietAlone), kClearMark) << "a clicked button shows no ring";

  // Tab from there: the ring is back; a click on the paper takes it away
  // while the tile keeps the focus.
  QTest::keyClick(quiet, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), tile);
  EXPECT_GE(markedPixels(tile->grab().toImage(), tileAlone), kClearMark);
  QTest::mouseClick(&row->window, Qt::LeftButton, {}, QPoint(2, 2));
  ASSERT_EQ(QApplication::focusWidget(), tile);
  EXPECT_LT(markedPixels(tile->grab().toImage(), tileAlone), kClearMark);
}

}  // namespace
}  // namespace pelorin::kit
