// The contact window on a scripted HTTP client and the virtual clock: when
// sending is allowed, what goes out, the thank-you view, the failure with its
// mail fallback, and the smoke run that sends nothing.
#include "ui/windows/contact_view.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <QCheckBox>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include "platform/http/sim/sim_http_client.h"
#include "windows_fixture.h"

namespace pelorin::windows {
namespace {

using SendState = ContactView::SendState;

// A parse error marks the test as failed but still returns, so the member checks that follow
// report their own mismatch too.
Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// Both a server and a mail address, so the fixture's form can send and can also offer the mail.
// Tests that need less build their own table.
Json::Value contactInfo() {
  Json::Value table(Json::objectValue);
  table[Contact::kServerKey] = "https://contact.example";
  table[Contact::kSupportAddressKey] = "aide@orvanta.example";
  return table;
}

class ContactViewTest : public testing::WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    // Telemetry gets its own HTTP client and its own defaults, so http_.requests() counts contact
    // posts alone.
    telemetry_ = std::make_unique<model::OptInTelemetry>(model::OptInTelemetry::Setup{
        queue_, telemetryDefaults_, appInfo_, telemetryHttp_, false,
        model::TelemetryContextSources{{}, "/nonexistent", [](const char*) { return std::nullopt; }}});
    // The tests read the recorded statistics back through recent(), so consent is given before any
    // view opens.
    telemetry_->setConsent(model::OptInTelemetry::Consent::granted);
  }
  void TearDown() override {
    // Destroyed while the queue and its HTTP client still exist. Advancing the clock afterwards
    // lets work it had scheduled run out before the base fixture is torn down.
    telemetry_.reset();
    advance(60);  // its delayed flush ends with it
    WindowsTest::TearDown();
  }
  std::unique_ptr<ContactView> open(bool smokeTest = false) {
    // The dismissal callback counts and does nothing else. The view therefore stays open after a
    // dismissal, which lets one view be dismissed several times in a test.
    auto view = std::make_unique<ContactView>(
        ContactViewServices{queue_, model(), http_, appInfo_, *telemetry_, opener_, smokeTest, &info_},
        [this] { ++dismissals_; });
    view->show();
    return view;
  }
  // Both fields are replaced on each call. Leaving out the address clears the one typed before, so
  // rounds of a loop do not inherit it.
  static void type(ContactView& view, const QString& text, const QString& email = {}) {
    view.editor()->setPlainText(text);
    view.emailField()->setText(email);
  }
  // New statistics are added at the back; an empty string stands for none recorded.
  std::string lastStatistic() const { return telemetry_->recent().empty() ? "" : telemetry_->recent().back(); }

  base::TableAppInfo appInfo_{contactInfo()};
  http::SimClient http_{queue_};
  http::SimClient telemetryHttp_{queue_};
  base::MemoryDefaults telemetryDefaults_;
  std::unique_ptr<model::OptInTelemetry> telemetry_;
  testing::RecordingOpener opener_;
  int dismissals_ = 0;
};

TEST_F(ContactViewTest, SendingNeedsThreeCharactersAndNoSuspiciousAddress) {
  struct Case {
    QString text, email;
    bool sendable, warned;
  };
  // Length is counted in visible characters after trimming. Two e's with combining accents are
  // four code points but two letters, so they are refused; two flags and an x make three and pass.
  // An empty address is fine, but one made of blanks is warned about, while a blank after a valid
  // address is accepted.
  const Case cases[] = {
      {"ab", "", false, false},
      {"  ab \n ", "", false, false},
      {" ", "", false, false},
      {"abc", "", true, false},
      {QString::fromUtf8("😀😀😀"), "", true, false},
      {QString::fromUtf8("e\u0301e\u0301"), "", false, false},  // two letters with combining accents
      {QString::fromUtf8("🇫🇷🇫🇷x"), "", true, false},
      {"abc", "moi@exemple", false, true},
      {"abc", "moi.exemple.fr", false, true},
      {"abc", "   ", false, true},
      {"abc", "moi@exemple.fr ", true, false},
  };
  // One view serves all the rows, so the later ones also show that typing and sending work from
  // the failed state an earlier row left behind.
  auto view = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString() + " / " + c.email.toStdString());
    type(*view, c.text, c.email);
    EXPECT_EQ(view->sendButton()->isEnabled(), c.sendable);
    // isVisibleTo asks whether the widget would show inside the view, whatever the state of the
    // window itself.
    EXPECT_EQ(view->emailWarning()->isVisibleTo(view.get()), c.warned);
    EXPECT_FALSE(view->placeholder()->isVisibleTo(view.get())) << "any text hides the placeholder";
    // Called directly and not through the button, so the rule has to hold inside send() as well as
    // in the button's enabled state.
    view->send();
    EXPECT_EQ(view->state() == SendState::sending, c.sendable);
    if (!c.sendable) continue;
    // A refused row has no open request to answer. A sendable one has to be brought out of the
    // sending state, or the next row would start in the middle of a post.
    http_.answer(http::SimClient::status(500));
    // Advancing by zero runs what is already due on the queue without moving the clock.
    advance(0);
    EXPECT_EQ(view->state(), SendState::failed);
  }
}

TEST_F(ContactViewTest, PlaceholderFollowsTheKind) {
  auto view = open();
  EXPECT_TRUE(view->placeholder()->isVisibleTo(view.get()));
  EXPECT_EQ(view->placeholder()->text().toStdString(), "Ton message…");
  // The picker's segments stand in the order of Contact::Kind, so the enum value serves as the
  // index. Changing that order in one place alone would make this click pick another kind.
  QTest::mouseClick(view->kindPicker()->segment(static_cast<int>(Contact::Kind::problem)), Qt::LeftButton);
  EXPECT_EQ(view->kind(), Contact::Kind::problem);
  EXPECT_EQ(view->placeholder()->text().toStdString(), "Ce qui s’est passé, et sur quelle TV…");
}

TEST_F(ContactViewTest, SmokeRunThanksAtOnceAndSendsNothing) {
  auto view = open(true);
  type(*view, "Bonjour");
  QTest::mouseClick(view->sendButton(), Qt::LeftButton);
  // The state is already "sent" with no turn of the queue after the click, so nothing was waited
  // for.
  EXPECT_EQ(view->state(), SendState::sent);
  EXPECT_TRUE(view->thanks()->isVisibleTo(view.get()));
  EXPECT_FALSE(view->form()->isVisibleTo(view.get()));
  // A post that was merely delayed would show up within this minute.
  advance(60);
  EXPECT_TRUE(http_.requests().empty());
  // The statistic is recorded as for a real sending, although nothing went out.
  EXPECT_EQ(lastStatistic(), "Contact.sent kind=idea");
}

TEST_F(ContactViewTest, CtrlReturnSendsTheTrimmedMessageAndThanksWithTheAddressAsTyped) {
  auto view = open();
  // The two-second delay keeps the post open long enough to look at the form while it is sending.
  http_.script(http::SimClient::status(200), std::chrono::seconds(2));
  type(*view, "  Bonjour, ça marche !\n", "moi@exemple.fr ");
  // Sent to the editor because that is where Return would otherwise insert a line break.
  QTest::keyClick(view->editor(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(view->editor()->toPlainText().toStdString(), "  Bonjour, ça marche !\n") << "the shortcut types nothing";
  EXPECT_EQ(view->state(), SendState::sending);
  EXPECT_EQ(view->sendButton()->text().toStdString(), "Envoi…");
  EXPECT_FALSE(view->sendButton()->isEnabled());
  EXPECT_TRUE(view->form()->isVisibleTo(view.get())) << "the form stays while sending";

  ASSERT_EQ(http_.requests().size(), 1u);
  const Json::Value body = parsed(http_.requests()[0].body);
  // The posted text and address are trimmed, while the editor keeps its blanks and the thanks line
  // repeats the address as typed: hence the space before the comma in the expected sentence.
  EXPECT_EQ(body["message"].asString(), "Bonjour, ça marche !");
  EXPECT_EQ(body["email"].asString(), "moi@exemple.fr");
  EXPECT_EQ(body["kind"].asString(), "idea");
  EXPECT_EQ(body["details"]["mode"].asString(), "screen") << "details go by default";

  // Reaches the moment when the scripted reply is due.
  advance(2);
  EXPECT_EQ(view->state(), SendState::sent);
  EXPECT_EQ(view->thanksLine()->text().toStdString(), "Je te réponds à moi@exemple.fr , en général sous 24 heures.");
  EXPECT_EQ(lastStatistic(), "Contact.sent kind=idea");
  QTest::keyClick(view.get(), Qt::Key_Return);
  EXPECT_EQ(dismissals_, 1) << "Return presses “Fermer”";
}

TEST_F(ContactViewTest, FailureKeepsEverythingAndOffersTheSameMessageByMail) {
  auto view = open();
  QTest::mouseClick(view->kindPicker()->segment(static_cast<int>(Contact::Kind::problem)), Qt::LeftButton);
  // The box starts checked, so this click turns the details off.
  view->detailsBox()->click();
  type(*view, " La TV reste noire ", "moi@exemple.fr");
  http_.script(http::SimClient::status(500));
  QTest::mouseClick(view->sendButton(), Qt::LeftButton);
  advance(0);
  EXPECT_EQ(view->state(), SendState::failed);
  // at(0) throws when no request went out, where [0] would be undefined.
  EXPECT_FALSE(parsed(http_.requests().at(0).body).isMember("details")) << "details not attached";
  EXPECT_TRUE(view->failureNotice()->isVisibleTo(view.get()));
  EXPECT_TRUE(view->mailButton()->isVisibleTo(view.get()));
  // The form keeps the raw text with its outer blanks; the mail draft further down gets it
  // trimmed, as the post does.
  EXPECT_EQ(view->editor()->toPlainText().toStdString(), " La TV reste noire ");
  EXPECT_EQ(view->emailField()->text().toStdString(), "moi@exemple.fr");
  EXPECT_EQ(lastStatistic(), "Contact.failed kind=problem");

  QTest::mouseClick(view->mailButton(), Qt::LeftButton);
  // The opener records the links and opens nothing, so the draft can be decoded here.
  ASSERT_EQ(opener_.opened.size(), 1u);
  const QUrl mail(QString::fromStdString(opener_.opened[0]), QUrl::StrictMode);
  EXPECT_EQ(mail.scheme(), "mailto");
  EXPECT_EQ(mail.path(), "aide@orvanta.example");
  const QUrlQuery query(mail);
  EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded).toStdString(), "Orvanta · Un problème");
  EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded).toStdString(), "La TV reste noire");
  // With the details, the draft names this computer's system.
  view->detailsBox()->click();
  QTest::mouseClick(view->mailButton(), Qt::LeftButton);
  ASSERT_EQ(opener_.opened.size(), 2u);
  // The line breaks on both sides make this match a whole line, not a part of one.
  EXPECT_NE(QUrlQuery(QUrl(QString::fromStdString(opener_.opened[1])))
                .queryItemValue("body", QUrl::FullyDecoded)
                .toStdString()
                .find("\nSystème : Linux · Debian GNU/Linux 12 (bookworm)\n"),
            std::string::npos);
  // Unchecked again before the second sending, so that the check after "Écrire autre chose" can
  // tell a kept choice from the default, which is checked.
  view->detailsBox()->click();

  // Sending again works from the failure, and "Écrire autre chose" keeps all but the text.
  http_.script(http::SimClient::status(200));
  // The same button sends again straight from the failed state; nothing has to be edited first.
  QTest::mouseClick(view->sendButton(), Qt::LeftButton);
  advance(0);
  ASSERT_EQ(view->state(), SendState::sent);
  QTest::mouseClick(view->againButton(), Qt::LeftButton);
  EXPECT_EQ(view->state(), SendState::editing);
  EXPECT_TRUE(view->editor()->toPlainText().isEmpty());
  EXPECT_EQ(view->kind(), Contact::Kind::problem);
  EXPECT_TRUE(view->kindPicker()->segment(static_cast<int>(Contact::Kind::problem))->isChecked());
  EXPECT_EQ(view->emailField()->text().toStdString(), "moi@exemple.fr");
  EXPECT_FALSE(view->detailsBox()->isChecked());
  // The notice belongs to the first attempt and must not come back with the emptied form.
  EXPECT_FALSE(view->failureNotice()->isVisibleTo(view.get()));
}

TEST_F(ContactViewTest, OnlyTheWaysTheBuildHasAreOffered) {
  struct Case {
    bool server, address;
    const char* unavailable;  // why "Envoyer" stays off; empty: it works
    const char* failure;      // the notice after a failed send
  };
  // With a server the form sends, and the address changes just the advice after a failure. Without
  // one, the reason stands there from the start, and the address decides whether it points to the
  // mail program.
  const Case cases[] = {
      {true, true, "", "Le message n’est pas parti. Envoie-le depuis ton app de mail, il est déjà rédigé."},
      {true, false, "", "Le message n’est pas parti. Vérifie ta connexion, puis réessaie."},
      {false, true,
       "Cette version ne peut pas envoyer le message elle-même : ouvre-le dans ton app de mail, il sera déjà rédigé.",
       ""},
      {false, false, "Cette version ne peut pas envoyer de message.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server ? "server" : "no server") + (c.address ? ", address" : ", no address"));
    Json::Value table(Json::objectValue);
    if (c.server) table[Contact::kServerKey] = "https://contact.example";
    if (c.address) table[Contact::kSupportAddressKey] = "aide@orvanta.example";
    const base::TableAppInfo info{table};
    EXPECT_EQ(Contact::reachable(info), c.server || c.address) << "the menus offer to write only then";
    // The opener is shared by the rounds, so it is emptied to let a size of 1 mean one link in
    // this round.
    opener_.opened.clear();
    // A separate view with its own app information, since what can be offered depends on the table
    // it was given.
    ContactView view(ContactViewServices{queue_, model(), http_, info, *telemetry_, opener_, false}, [] {});
    view.show();
    type(view, "La TV reste noire");

    EXPECT_EQ(view.sendButton()->isEnabled(), c.server);
    EXPECT_EQ(view.sendUnavailable()->isVisibleTo(&view), !c.server);
    if (!c.server) { EXPECT_EQ(view.sendUnavailable()->text().toStdString(), c.unavailable); }
    // Without a server the mail is the way from the start; with one, only after a failure.
    EXPECT_EQ(view.mailButton()->isVisibleTo(&view), !c.server && c.address);
    // The user's own mail program, whichever it is.
    EXPECT_EQ(view.mailButton()->text().toStdString(), "Ouvrir dans ton app de mail");
    if (!c.server) {
      // The HTTP client is shared too, and earlier rounds have posted through it, so the check
      // compares counts instead of expecting none.
      const auto requests = http_.requests().size();
      view.send();
      EXPECT_EQ(view.state(), SendState::editing);
      EXPECT_EQ(http_.requests().size(), requests);
      // The mail way must work from the editing state, without a failed send before it.
      if (c.address) {
        QTest::mouseClick(view.mailButton(), Qt::LeftButton);
        ASSERT_EQ(opener_.opened.size(), 1u);
        EXPECT_TRUE(opener_.opened[0].starts_with("mailto:aide@orvanta.example?"));
      }
      // The rest of the round is about a failed post, which cannot happen without a server.
      continue;
    }
    http_.script(http::SimClient::status(500));
    QTest::mouseClick(view.sendButton(), Qt::LeftButton);
    advance(0);
    ASSERT_EQ(view.state(), SendState::failed);
    EXPECT_TRUE(view.failureNotice()->isVisibleTo(&view));
    EXPECT_EQ(view.failureText()->text().toStdString(), c.failure);
    EXPECT_EQ(view.mailButton()->isVisibleTo(&view), c.address);
    // The notice and the mail button change the height the view needs, so it is resized before the
    // picture is taken.
    view.adjustSize();
    kit::testing::savePicture(testing::grabOnPaper(view),
                              std::string("contact_failed") + (c.address ? "" : "_no_address"));
  }
  // The form without a server, as the default build shows it.
  Json::Value addressOnly(Json::objectValue);
  addressOnly[Contact::kSupportAddressKey] = "aide@orvanta.example";
  const base::TableAppInfo info{addressOnly};
  ContactView view(ContactViewServices{queue_, model(), http_, info, *telemetry_, opener_, false}, [] {});
  view.show();
  type(view, "La TV reste noire");
  view.adjustSize();
  kit::testing::savePicture(testing::grabOnPaper(view), "contact_no_server");
}

TEST_F(ContactViewTest, CancelAndEscapeDismissInAnyState) {
  auto view = open();
  // The fixture's callback leaves the view open, so Escape and then Cancel give two dismissals on
  // the same view.
  QTest::keyClick(view.get(), Qt::Key_Escape);
  QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(dismissals_, 2);
  type(*view, "Bonjour");
  // No answer is scripted, so the post is still open when the view is destroyed.
  view->send();
  view.reset();  // closed while sending: the reply finds nothing to update
  advance(20);
  // No request may be left open once its view is gone and the clock has moved on.
  EXPECT_EQ(http_.open(), 0u);
}

// Pixels of `picture` within a faint shade of `ink`: the cores of the glyphs.
int pixelsNear(const QImage& picture, const QColor& ink) {
  // A fixed format without alpha makes the comparison independent of how the widget was grabbed.
  const QImage x = picture.convertToFormat(QImage::Format_RGB32);
  int near = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int column = 0; column < x.width(); ++column) {
      const QRgb p = x.pixel(column, row);
      // Each channel has to be less than 40 away. With an ink channel of 20, a pixel at 59 still
      // counts and one at 60 does not, so the blended edges of the letters mostly fall outside.
      if (std::abs(qRed(p) - ink.red()) < 40 && std::abs(qGreen(p) - ink.green()) < 40 &&
          std::abs(qBlue(p) - ink.blue()) < 40) {
        ++near;
      }
    }
  }
  return near;
}

// What was typed before a switch of appearance reads in the new one.
TEST_F(ContactViewTest, TypedTextFollowsEachSwitchOfAppearance) {
  auto view = open();
  type(*view, "Le son coupe sur la TV du salon", "moi@exemple.fr");
  // The text is typed once, before the loop, so colours fixed at typing time would fail. Dark,
  // light, dark covers a switch in both directions.
  for (const bool dark : {true, false, true}) {
    setDark(dark);
    // Lets the widgets handle the change of appearance before they are grabbed.
    QCoreApplication::processEvents();
    // Resolved inside the loop because the same ink gives another colour in each appearance.
    const QColor ink = kit::Ink::line().resolved();
    const std::string appearance = dark ? "dark" : "light";
    // The editor draws its text in its viewport, so that is what is grabbed. The floor of 30
    // pixels leaves room for differences in font rendering.
    EXPECT_GE(pixelsNear(view->editor()->viewport()->grab().toImage(), ink), 30) << "message in " << appearance;
    EXPECT_GE(pixelsNear(view->emailField()->grab().toImage(), ink), 30) << "address in " << appearance;
  }
}

TEST_F(ContactViewTest, Pictures) {
  auto view = open();
  // The address has no dot after the @, which brings up the warning for the first picture.
  type(*view, "La TV reste noire après 10 minutes.", "moi@exemple");
  view->adjustSize();
  kit::testing::savePicture(testing::grabOnPaper(*view), "contact_form_warning");
  // The address has to be corrected first: send() does nothing while the warning stands.
  view->emailField()->setText("moi@exemple.fr");
  http_.script(http::SimClient::status(500));
  view->send();
  advance(0);
  // The size is adjusted again after each change of state, as the notice and the thanks need other
  // heights than the form.
  view->adjustSize();
  kit::testing::savePicture(testing::grabOnPaper(*view), "contact_failed");
  http_.script(http::SimClient::status(200));
  view->send();
  advance(0);
  view->adjustSize();
  const QImage thanks = testing::grabOnPaper(*view);
  kit::testing::savePicture(thanks, "contact_thanks");
  // The thanks view has to keep the paper's width although it holds less than the form.
  EXPECT_EQ(thanks.width(), PaperSheet::kWidth);
}

}  // namespace
}  // namespace pelorin::windows
