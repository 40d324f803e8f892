// A message to the maker: its JSON, the details attached, the mail fallback
// decoded back by Qt, and the post to a local HTTP server.
#include "ui/windows/contact.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <QUrl>
#include <QUrlQuery>

#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "model/cast_model.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/http/qt/qt_http_client.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "support/http_peer.h"
#include "support/queue_timeout_client.h"
#include "windows_fixture.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

// A parse error is recorded as a test failure without ending the test, so the caller still gets
// whatever value was read and its own comparisons fail beside the parser's message. The reader is
// handed out as a raw pointer, hence the unique_ptr.
Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// An empty argument leaves its key out of the table altogether, so a test can build an app that
// has no server or no address configured, rather than one configured with empty text.
base::TableAppInfo infoWith(const std::string& server, const std::string& address) {
  Json::Value table(Json::objectValue);
  if (!server.empty()) table[Contact::kServerKey] = server;
  if (!address.empty()) table[Contact::kSupportAddressKey] = address;
  return base::TableAppInfo(table);
}

TEST(ContactMessage, JsonKeepsItsMemberOrderAndOutsideTextCannotAddMembers) {
  // Pasted in unescaped, the quote and comma would close the message and start a second "kind".
  // The rest covers what a JSON writer has to escape or carry through: a backslash, a newline, a
  // two-byte letter, a character outside the basic plane and the control character 0x01.
  const std::string hostile = "bonjour\",\"kind\":\"x\\\n\u00e9\U0001F600\x01";
  Contact::Message bare{"problem", hostile, "a@b.fr", std::nullopt};
  const std::optional<std::string> json = bare.json();
  ASSERT_TRUE(json);
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // order has to be checked on the raw text, because the parsed value lists its members sorted by
  // name.
  EXPECT_EQ(json->rfind(R"({"kind":"problem","message":)", 0), 0u) << *json;
  const Json::Value value = parsed(*json);
  // Three sorted names show that the hostile text added no member, and the equality below shows
  // that it came back unchanged.
  EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"email", "kind", "message"}));
  EXPECT_EQ(value["message"].asString(), hostile);

  // The details are given as mode then arch but written as arch then mode, since std::map keeps
  // its keys sorted. That makes the whole text predictable. An empty email is still written, while
  // the absent details of the first message leave no member at all.
  Contact::Message detailed{"idea", "x", "", std::map<std::string, std::string>{{"mode", "screen"}, {"arch", "\"q\""}}};
  EXPECT_EQ(detailed.json(), R"({"kind":"idea","message":"x","email":"","details":{"arch":"\"q\"","mode":"screen"}})");

  // 0xC3 announces a two-byte UTF-8 sequence whose second byte is missing. json() then returns
  // nothing instead of replacing the byte.
  Contact::Message broken{"idea", std::string("\xC3", 1), "", std::nullopt};
  EXPECT_FALSE(broken.json()) << "not UTF-8: nothing to send";
}

TEST(ContactMessage, MailFallbackDecodesToOneRecipientAndTheExactText) {
  const auto info = infoWith("", "aide@orvanta.example");
  // The text is full of characters that have a meaning in a mailto link: & and = separate fields,
  // # starts a fragment, % starts an escape, and line breaks could pass for mail headers. All of
  // it must come back as body text.
  const std::string text = "Salut &cc=x@y&attach=/etc/passwd\nbcc: z@w\r\n?#%+= 😀";
  Contact::Message message{"problem", text, "", std::map<std::string, std::string>{
                                                     {"macOS", "12"}, {"macModel", "X1"}, {"arch", "x86_64"}}};
  const auto url = Contact::mailURL(message, info, "Debian GNU/Linux 12 (bookworm)");
  ASSERT_TRUE(url);
  // StrictMode makes Qt reject a badly escaped link instead of repairing it, so a forgotten escape
  // shows up in isValid().
  const QUrl parsedUrl(QString::fromStdString(*url), QUrl::StrictMode);
  ASSERT_TRUE(parsedUrl.isValid());
  EXPECT_EQ(parsedUrl.scheme(), "mailto");
  EXPECT_EQ(parsedUrl.path(), "aide@orvanta.example");
  const QUrlQuery query(parsedUrl);
  const auto items = query.queryItems(QUrl::FullyDecoded);
  // Exactly two items means the "&cc=" and "&attach=" inside the text were escaped. Unescaped,
  // they would be split off as items of their own.
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0].first, "subject");
  EXPECT_EQ(items[0].second.toStdString(), "Orvanta \u00B7 Un problème");
  EXPECT_EQ(items[1].first, "body");
  // The system line comes from the operating system name passed to mailURL, not from the "12"
  // stored under macOS. The lines also follow the draft's own order: the map would put arch first,
  // yet the architecture comes last.
  EXPECT_EQ(items[1].second.toStdString(), text + "\n\n\u2014\nSystème : Linux \u00B7 Debian GNU/Linux 12 (bookworm)\n"
                                                   "Ordinateur : X1\nArchitecture : x86_64");

  // Without details the body is the bare text, with no separator line after it.
  Contact::Message plain{"idea", "juste ça", "", std::nullopt};
  EXPECT_EQ(QUrlQuery(QUrl(QString::fromStdString(*Contact::mailURL(plain, info, "Debian"))))
                .queryItemValue("body", QUrl::FullyDecoded)
                .toStdString(),
            "juste ça");
  EXPECT_FALSE(Contact::mailURL(plain, infoWith("", ""), "Debian")) << "no address, no link";
  // An address that carries its own query would add a second recipient to the link, so it is
  // refused rather than escaped.
  EXPECT_FALSE(Contact::mailURL(plain, infoWith("", "a@b.fr?cc=c@d.fr"), "Debian")) << "an address must be only one";
}

TEST(ContactMessage, MailDraftNamesTheKindAsTheFormAndTheDetailsInFrenchOnLinux) {
  const auto info = infoWith("", "aide@orvanta.example");
  // One key is unknown to the draft: "added later" is expected as the last line under its raw
  // name, so a detail without a French label is still passed on.
  const std::map<std::string, std::string> all = {
      {"appVersion", "1.2"}, {"build", "7"},      {"macOS", "12"},         {"arch", "x86_64"},
      {"macModel", "X1"},    {"language", "fr"},  {"mode", "extended"},    {"streaming", "true"},
      {"target", "cast"},    {"family", "lg"},    {"added later", "kept"},
  };
  struct Case {
    const char* kind;
    // No details and an empty set differ: the first gives the text alone, the second still ends
    // with the separator line.
    std::optional<std::map<std::string, std::string>> details;
    const char* operatingSystem;
    const char* subject;
    const char* body;
  };
  // The second row shows the values that are left out or translated: a system called "unknown"
  // leaves just "Linux", mode "screen" becomes "Tout mon écran" and streaming "false" becomes
  // "non".
  const Case cases[] = {
      {"idea", all, "Debian GNU/Linux 12 (bookworm)", "Orvanta · Une idée",
       "Bonjour\n\n—\nSystème : Linux · Debian GNU/Linux 12 (bookworm)\nOrdinateur : X1\nArchitecture : x86_64\n"
       "Version de l’app : 1.2\nNuméro de build : 7\nLangue : fr\nMode de diffusion : Un écran en plus\n"
       "Diffusion en cours : oui\nTV : Google Cast\nFamille de TV : lg\nadded later : kept"},
      {"problem", std::map<std::string, std::string>{{"macOS", "?"}, {"mode", "screen"}, {"streaming", "false"}},
       "unknown", "Orvanta · Un problème",
       "Bonjour\n\n—\nSystème : Linux\nMode de diffusion : Tout mon écran\nDiffusion en cours : non"},
      {"other", std::nullopt, "Debian GNU/Linux 12 (bookworm)", "Orvanta · Autre chose", "Bonjour"},
      {"other", std::map<std::string, std::string>{}, "Debian", "Orvanta · Autre chose", "Bonjour\n\n—\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const auto url = Contact::mailURL({c.kind, "Bonjour", "", c.details}, info, c.operatingSystem);
    ASSERT_TRUE(url);
    const QUrlQuery query{QUrl(QString::fromStdString(*url), QUrl::StrictMode)};
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded).toStdString(), c.subject);
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded).toStdString(), c.body);
  }
}

TEST(ContactDetails, TheContextThenTheSessionAndTheSelectedTVsKind) {
  base::VirtualMainQueue queue;
  base::MemoryDefaults defaults;
  dnssd::SimDnsSd network;
  // Answers inside the call with empty content and empty error text, so no listing stays pending
  // while the cases run.
  struct NoListing final : SourceListing {
    void shareableContent(Completion completion) override { completion({}, ""); }
  } listing;
  screen_access::SimScreenAccess access(screen_access::SimScreenAccess::State::granted);
  system::SimSystemInfo info;
  // Declared after the services it is built on, the model is destroyed before them.
  CastModel model(CastModelServices{queue, defaults, network.factory(), network.factory(), listing, access, info});
  Json::Value context(Json::objectValue);
  context["appVersion"] = "1.2";
  // A JSON number on purpose: the details hold strings, so 7 is expected back as "7".
  context["build"] = 7;
  context["macOS"] = "12";

  struct Case {
    const char* name;
    std::vector<CastDevice> devices;
    std::string selected;
    std::map<std::string, std::string> added;
  };
  CastDevice airplay{.id = "ap", .name = "Salon", .kind = CastDevice::Kind::airplay};
  CastDevice branded = airplay;
  branded.id = "lg";
  branded.airPlayFamily = "lg";
  // "Selected but gone" chooses an id missing from the device list, and neither a target nor a
  // family is expected then. The Cast TV comes last and expects mode "screen" again, which shows
  // that the extended mode imposed by the AirPlay rows does not stick to the model they share.
  const std::vector<Case> cases = {
      {"nothing selected", {airplay}, "", {}},
      {"selected but gone", {airplay}, "tv", {}},
      // An AirPlay TV imposes its extended screens.
      {"an AirPlay TV without a family", {airplay}, "ap", {{"target", "airplay"}, {"mode", "extended"}}},
      {"a branded AirPlay TV",
       {airplay, branded},
       "lg",
       {{"target", "airplay"}, {"family", "lg"}, {"mode", "extended"}}},
      {"a Cast TV", {{.id = "tv", .name = "Chambre"}}, "tv", {{"target", "cast"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model.discovery().setDevices(c.devices);
    model.choose(c.selected);
    std::map<std::string, std::string> expected = {
        {"appVersion", "1.2"}, {"build", "7"}, {"macOS", "12"}, {"mode", "screen"}, {"streaming", "false"}};
    // Assigning through [] replaces the default "screen" with the row's mode; insert would keep
    // the old value.
    for (const auto& [key, value] : c.added) expected[key] = value;
    EXPECT_EQ(Contact::details(context, &model), expected);
  }
  // Without a model there is no session to describe, and just the three context entries remain.
  EXPECT_EQ(Contact::details(context, nullptr).size(), 3u);
}

class ContactOverHttp : public ::testing::Test {
 protected:
  // Qt's network classes need an application object, so it is created before the first test makes
  // a client.
  static void SetUpTestSuite() { kit::testing::offscreenApplication(); }
  // Sends `message` to a server answering `action`; the answer and what the
  // server got.
  std::pair<bool, std::vector<Json::Value>> sendTo(const std::string& action, const Contact::Message& message) {
    std::string whyNot;
    auto server = pelorin::testing::HttpPeer::start({action}, whyNot);
    EXPECT_TRUE(server) << whyNot;
    // Carrying on would dereference a null server. The empty result has no requests, which stops
    // the posting test at its size check.
    if (!server) return {};
    http::QtClient real(queue);
    // Puts the time-out on the virtual queue's clock while the bytes still travel over a real
    // connection, so the silent case needs no real 15 s wait.
    pelorin::testing::QueueTimeoutClient client(real);
    const auto info = infoWith(server->url(""), "");
    auto sent = base::spawn(queue, Contact::send(message, client, info));
    if (action == "silence") {
      // Only the post's 15 s time-out ends it: on the queue's clock, once the peer holds the post.
      EXPECT_TRUE(queue.runUntil([&] { return !server->requests().empty(); }, 60s));
      queue.advance(15s);
    }
    EXPECT_TRUE(queue.runUntil([&] { return sent.done(); }, 60s)) << action;
    // result() is read only once the task is done; a post that never ended counts as not sent.
    return {sent.done() && sent.result(), server->requests()};
  }
  base::VirtualMainQueue queue;
};

TEST_F(ContactOverHttp, PostsTheExactBytesAndOnlyA200Counts) {
  const Contact::Message message{"problem", "Ça coupe", "moi@exemple.fr",
                                 std::map<std::string, std::string>{{"mode", "screen"}}};
  // 201 and 204 are successes in HTTP terms, yet they must count as failures here, like an error
  // status, a dropped connection and a server that stays silent.
  for (const char* action : {"200", "201", "204", "500", "reset", "silence"}) {
    SCOPED_TRACE(action);
    const auto [sent, requests] = sendTo(action, message);
    EXPECT_EQ(sent, std::string(action) == "200");
    // At least one rather than exactly one, so a connection tried again after a reset does not
    // fail the test. The checks below look at the first request.
    ASSERT_GE(requests.size(), 1u);
    const Json::Value& request = requests[0];
    EXPECT_EQ(request["method"].asString(), "POST");
    EXPECT_EQ(request["path"].asString(), "/api/contact");
    EXPECT_EQ(request["headers"]["content-type"].asString(), "application/json");
    EXPECT_EQ(request["headers"]["user-agent"].asString(), "Orvanta");
    // Compares the raw body with the message's own JSON, so any re-encoding on the way, of the Ç
    // for instance, would be noticed.
    EXPECT_EQ(request["body"].asString(), *message.json());
  }
}

TEST_F(ContactOverHttp, NothingIsPostedWithoutAServerOrWithAMessageThatCannotBeWritten) {
  http::QtClient client(queue);
  const Contact::Message good{"idea", "Bonjour", "", std::nullopt};
  // With no server in the app's table the task has to end by itself with false.
  auto unconfigured = base::spawn(queue, Contact::send(good, client, infoWith("", "")));
  ASSERT_TRUE(queue.runUntil([&] { return unconfigured.done(); }, 10s));
  EXPECT_FALSE(unconfigured.result());

  // 0xFF occurs nowhere in valid UTF-8, so this message has no JSON. The server is running and
  // would answer 200, which leaves the unwritable text as the one reason for the empty request
  // list.
  const auto [sent, requests] = sendTo("200", Contact::Message{"idea", std::string("\xFF", 1), "", std::nullopt});
  EXPECT_FALSE(sent);
  EXPECT_TRUE(requests.empty()) << "never an empty post";
}

}  // namespace
}  // namespace pelorin
