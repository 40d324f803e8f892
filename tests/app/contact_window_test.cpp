// The window "contact": its title and size, one form while it shows, a fresh
// one after it was closed, and a send that outlives the closing.
#include "app/contact_window.h"

#include <gtest/gtest.h>

#include <QPointer>

#include "app/app_fixture.h"
#include "base/app_info.h"
#include "model/opt_in_telemetry.h"
#include "platform/http/sim/sim_http_client.h"
#include "support/tree_paths.h"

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
