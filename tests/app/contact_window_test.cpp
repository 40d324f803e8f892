// The window "contact": its title and size, one form while it shows, a fresh
// one after it was closed, and a send that outlives the closing.
#include "app/contact_window.h"

#include <gtest/gtest.h>

#include <QLayout>
#include <QTextCursor>
#include <QPointer>
#include <functional>

#include "app/app_fixture.h"
#include "base/app_info.h"
#include "model/opt_in_telemetry.h"
#include "platform/http/sim/sim_http_client.h"
#include "support/tree_paths.h"
#include "ui/kit/ink.h"

namespace pelorin::app {
namespace {

using pelorin::testing::buildPath;

class ContactWindowTest : public ::testing::Test {
 protected:
  ~ContactWindowTest() override {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    rig.queue.runUntilIdle();
  }
  void make(bool smoke = false) {
    window = std::make_unique<ContactWindow>(windows::ContactViewServices{.queue = rig.queue,
                                                                          .model = *rig.model,
                                                                          .http = http,
                                                                          .info = info,
                                                                          .telemetry = telemetry,
                                                                          .opener = opener,
                                                                          .smokeTest = smoke});
  }
  void type(const QString& text) { window->content()->editor()->setPlainText(text); }

  // Before any widget member.
  QApplication& application = test::widgetApplication();
  test::ModelRig rig;
  base::TableAppInfo info{[] {
    Json::Value table(Json::objectValue);
    table["QVRContactServer"] = "https://contact.example";
    table["QVRSupportAddress"] = "aide@orvanta.example";
    return table;
  }()};
  http::SimClient http{rig.queue};
  base::MemoryDefaults statistics;
  model::OptInTelemetry telemetry{{.queue = rig.queue, .defaults = statistics, .info = info, .http = http}};
  test::RecordingOpener opener;
  std::unique_ptr<ContactWindow> window;
};

TEST_F(ContactWindowTest, OneFormWhileItShowsAFreshOneAfterItWasClosed) {
  make();
  EXPECT_EQ(window->content(), nullptr) << "nothing is built before the first opening";
  window->open();
  ASSERT_NE(window->content(), nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isWindow());
  EXPECT_EQ(window->windowTitle(), "Écrire au fondateur");
  EXPECT_EQ(window->size(), window->content()->size()) << "the window takes the form's size";
  EXPECT_EQ(window->width(), windows::PaperSheet::kWidth);
  QImage picture = window->grab().toImage();
  EXPECT_TRUE(picture.save(QString::fromStdString(buildPath("contact-window.png"))));

  type("Une idée");
  QPointer<windows::ContactView> first = window->content();
  window->open();
  EXPECT_EQ(window->content(), first) << "opening a shown window only brings it forward";
  EXPECT_EQ(first->editor()->toPlainText(), "Une idée");

  // "Annuler" closes the window; the next opening starts afresh.
  first->cancelButton()->click();
  EXPECT_FALSE(window->isVisible());
  window->open();
  ASSERT_NE(window->content(), nullptr);
  EXPECT_NE(window->content(), first.data());
  EXPECT_TRUE(first.isNull());
  EXPECT_TRUE(window->content()->editor()->toPlainText().isEmpty());
  EXPECT_EQ(window->size(), window->content()->size());
}

// The rows of `layout` as laid out: each whole (at least the height its
// content needs at its width), apart from the next, inside `area`.
void expectRowsApart(QLayout& layout, const QRect& area, const std::string& where) {
  int below = area.top();
  for (int i = 0; i < layout.count(); ++i) {
    QLayoutItem* row = layout.itemAt(i);
    if (row->isEmpty() || row->spacerItem()) continue;
    const QRect r = row->geometry();
    const int needed = row->hasHeightForWidth() ? row->heightForWidth(r.width()) : row->minimumSize().height();
    EXPECT_GE(r.height(), needed) << where << ": row " << i << " cut";
    EXPECT_GE(r.top(), below) << where << ": row " << i << " over the one above";
    EXPECT_TRUE(area.contains(r)) << where << ": row " << i << " outside the form";
    below = r.bottom() + 1;
  }
}

// The first column, a few pixels in from the left edge (past a frame), with
// a pixel of text between rows `top` and `bottom`.
int firstInkedColumn(const QImage& picture, int top, int bottom) {
  const QColor ink = kit::Ink::line().resolved();
  const QImage x = picture.convertToFormat(QImage::Format_RGB32);
  for (int column = 4; column < x.width(); ++column) {
    for (int row = top; row <= bottom; ++row) {
      const QRgb p = x.pixel(column, row);
      if (std::abs(qRed(p) - ink.red()) < 60 && std::abs(qGreen(p) - ink.green()) < 60 &&
          std::abs(qBlue(p) - ink.blue()) < 60) {
        return column;
      }
    }
  }
  return -1;
}

// In each state of a message (typed, on its way, failed with the mail
// fallback, sent) the window is as tall as its rows, the rows are whole and
// apart, and each button is as wide as its text needs.
TEST_F(ContactWindowTest, EverySendingStateKeepsItsLayout) {
  make();
  window->open();
  windows::ContactView* form = window->content();
  struct Step {
    const char* state;
    std::function<void()> reach;
  };
  const Step steps[] = {
      {"typed", [&] {
         type("La TV reste noire après 10 minutes.");
         form->emailField()->setText("moi@exemple.fr");
       }},
      {"sending", [&] { form->send(); }},
      {"failed", [&] {
         http.answer(http::SimClient::status(500));
         rig.queue.runUntilIdle();
       }},
      {"sent", [&] {
         http.script(http::SimClient::status(200));
         form->send();
         rig.queue.runUntilIdle();
       }},
  };
  for (const Step& step : steps) {
    step.reach();
    QCoreApplication::processEvents();
    const QImage picture = window->grab().toImage();
    picture.save(QString::fromStdString(buildPath(std::string("contact-window-") + step.state + ".png")));
    EXPECT_EQ(window->size(), form->size()) << step.state;
    const int needed = form->hasHeightForWidth() ? form->heightForWidth(form->width()) : form->sizeHint().height();
    EXPECT_EQ(window->height(), needed) << step.state << ": as tall as its rows, no band left empty";
    const bool sent = form->state() == windows::ContactView::SendState::sent;
    QWidget* body = sent ? form->thanks() : form->form();
    // The body ends where the sheet's padding begins.
    EXPECT_EQ(body->geometry().bottom() + 1 + 26, form->height()) << step.state;
    expectRowsApart(*body->layout(), body->rect(), step.state);
    if (!sent) {
      // The text of both fields starts as far in from their edges (read
      // with the caret at the end, out of the way).
      form->editor()->moveCursor(QTextCursor::End);
      QWidget* box = form->editor()->parentWidget();
      const QRect line = form->editor()->cursorRect(QTextCursor(form->editor()->document()));
      const int top = form->editor()->viewport()->mapTo(box, line.topLeft()).y();
      EXPECT_NEAR(firstInkedColumn(form->emailField()->grab().toImage(), 4, form->emailField()->height() - 4),
                  firstInkedColumn(box->grab().toImage(), 8, top + line.height()), 2)
          << step.state;
    }
    for (kit::SketchButton* button :
         {form->cancelButton(), form->mailButton(), form->sendButton(), form->againButton(), form->closeButton()}) {
      if (button->isVisibleTo(form)) {
        EXPECT_GE(button->width(), button->sizeHint().width()) << step.state << ": " << button->text().toStdString();
      }
    }
  }
}

TEST_F(ContactWindowTest, ClosingTheWindowNeverCancelsAMessageOnItsWay) {
  make();
  window->open();
  type("Le son coupe sur la TV du salon");
  window->content()->send();
  ASSERT_EQ(window->content()->state(), windows::ContactView::SendState::sending);
  ASSERT_EQ(http.open(), 1u);
  QPointer<windows::ContactView> form = window->content();

  window->close();
  window->open();
  EXPECT_EQ(window->content(), form) << "the form on its way shows again";
  EXPECT_EQ(http.open(), 1u);
  window->close();
  http.answer(http::SimClient::status(200));
  rig.queue.runUntilIdle();
  ASSERT_FALSE(form.isNull());
  EXPECT_EQ(form->state(), windows::ContactView::SendState::sent);
  ASSERT_EQ(http.requests().size(), 1u);

  // Sent and closed: the next opening starts afresh.
  window->open();
  EXPECT_NE(window->content(), form.data());
  EXPECT_EQ(window->content()->state(), windows::ContactView::SendState::editing);
}

TEST_F(ContactWindowTest, ASmokeRunThanksAtOnceAndSendsNothing) {
  make(true);
  window->open();
  type("Bravo");
  window->content()->send();
  EXPECT_EQ(window->content()->state(), windows::ContactView::SendState::sent);
  rig.queue.runUntilIdle();
  EXPECT_TRUE(http.requests().empty());
  // The thank-you view is shorter: the window follows it.
  QCoreApplication::processEvents();
  EXPECT_EQ(window->size(), window->content()->size());
}

}  // namespace
}  // namespace pelorin::app
