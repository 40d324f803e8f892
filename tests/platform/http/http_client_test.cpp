#include <gtest/gtest.h>


#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "platform/http/qt/qt_http_client.h"
#include "platform/http/sim/sim_http_client.h"
#include "support/http_peer.h"
#include "support/qt_core_application.h"

// Qt's TLS backend may keep the OpenSSL objects of a failed handshake in its
// own caches past the end of the test (seen once in a full run): not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace pelorin::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;

TEST(HttpRefusal, OnlyHttpsOrLoopbackHttp) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://stats.example.com/v2/namespace/x/", true},
      {"HTTPS://example.com", true},
      {"https://example.com:8443/path?q=1", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.1.2.3/", true},
      {"http://localhost/", true},
      {"http://[::1]:80/x", true},
      {"http://example.com/", false},
      {"http://10.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://[::ffff:8.8.8.8]/", false},
      {"http://user@127.0.0.1/", false},
      {"https://user:secret@example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"https://", false},
      {"https:///path", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\r\nX-Evil: 1", false},
      {"http://127.0.0.1:99999/", false},
      {"http://127.0.0.1:/", false},
      {"/v2/namespace/x/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!refusal(c.url).has_value(), c.allowed) << c.url;
  }
}

TEST(SimHttp, RefusedAddressAnswersLaterWithoutARequest) {
  base::VirtualMainQueue queue;
  SimClient client(queue);
  std::optional<Answer> answer;
  client.send({.url = "http://example.com/"}, [&](Answer a) { answer = std::move(a); });
  EXPECT_FALSE(answer) << "never answered inside send()";
  queue.runUntilIdle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::refused);
  EXPECT_TRUE(client.requests().empty());
}

TEST(SimHttp, ScriptedAnswersComeAfterTheirDelayOnTheClock) {
  base::VirtualMainQueue queue;
  SimClient client(queue);
  client.script(SimClient::status(204), 2s);
  client.script(SimClient::failure("reset"), 1s);
  std::vector<std::pair<int, Answer::Kind>> answers;
  client.send({.method = "POST", .url = "https://a.example/"}, [&](Answer a) { answers.emplace_back(1, a.kind); });
  client.send({.url = "https://b.example/"}, [&](Answer a) { answers.emplace_back(2, a.kind); });
  queue.advance(999ms);
  EXPECT_TRUE(answers.empty());
  queue.advance(1ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(2, Answer::Kind::transportError));
  queue.advance(1s);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::make_pair(1, Answer::Kind::response));
  ASSERT_EQ(client.requests().size(), 2u);
  EXPECT_EQ(client.requests()[0].method, "POST");
}

TEST(SimHttp, CancelAnswersCancelledOnceAndDropsTheScriptedAnswer) {
  base::VirtualMainQueue queue;
  SimClient client(queue);
  client.script(SimClient::status(200), 5s);
  std::vector<Answer::Kind> answers;
  const auto id = client.send({.url = "https://a.example/"}, [&](Answer a) { answers.push_back(a.kind); });
  queue.advance(1s);
  client.cancel(id);
  client.cancel(id);
  queue.advance(10s);
  EXPECT_EQ(answers, std::vector<Answer::Kind>{Answer::Kind::cancelled});
  EXPECT_EQ(client.open(), 0u);
}

base::Task<int> statusOf(Client& client, Request request) {
  const Answer answer = co_await client.perform(std::move(request));
  co_return answer.status;
}

TEST(SimHttp, AwaitedFromATaskAndCancelledWithIt) {
  base::VirtualMainQueue queue;
  SimClient client(queue);
  client.script(SimClient::status(202), 1s);
  auto done = base::spawn(queue, statusOf(client, {.url = "https://a.example/"}));
  queue.advance(1s);
  ASSERT_TRUE(done.done());
  EXPECT_EQ(done.result(), 202);

  auto cancelled = base::spawn(queue, statusOf(client, {.url = "https://a.example/"}));
  queue.runUntilIdle();
  EXPECT_EQ(client.open(), 1u);
  cancelled.cancel();
  queue.runUntilIdle();
  EXPECT_EQ(client.open(), 0u) << "the request went with the task";
  ASSERT_TRUE(cancelled.done());
  EXPECT_THROW(cancelled.result(), base::TaskCancelled);
}

class QtHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pelorin::testing::ensureQtCoreApplication(); }

  std::unique_ptr<HttpPeer> peer(const std::vector<std::string>& actions) {
    std::string whyNot;
    auto started = HttpPeer::start(actions, whyNot);
    EXPECT_TRUE(started) << whyNot;
    return started;
  }

  Answer exchange(Request request) {
    std::optional<Answer> answer;
    client_.send(std::move(request), [&](Answer a) { answer = std::move(a); });
    EXPECT_TRUE(queue_.runUntil([&] { return answer.has_value(); }, 60s));
    return answer.value_or(Answer{});
  }

  base::VirtualMainQueue queue_;
  QtClient client_{queue_};
};

TEST_F(QtHttp, PostsMethodHeadersAndBody) {
  auto server = peer({"201"});
  ASSERT_TRUE(server);
  const Answer answer = exchange({.method = "POST",
                                  .url = server->url("/v2/namespace/a%2Fb/"),
                                  .headers = {{"Content-Type", "application/json; charset=utf-8"}},
                                  .body = R"([{"type":"x"}])",
                                  .timeout = 10s});
  EXPECT_EQ(answer.kind, Answer::Kind::response);
  EXPECT_EQ(answer.status, 201);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"].asString(), "POST");
  EXPECT_EQ(requests[0]["path"].asString(), "/v2/namespace/a%2Fb/");
  EXPECT_EQ(requests[0]["headers"]["content-type"].asString(), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0]["body"].asString(), R"([{"type":"x"}])");
}

TEST_F(QtHttp, StatusesAreAnswersAndRedirectsAreNotFollowed) {
  for (const int status : {204, 302, 404, 500}) {
    auto server = peer({std::to_string(status)});
    ASSERT_TRUE(server);
    const Answer answer = exchange({.url = server->url("/x"), .timeout = 10s});
    EXPECT_EQ(answer.kind, Answer::Kind::response) << status << " " << answer.error;
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(server->requests().size(), 1u) << status;
  }
}

TEST_F(QtHttp, BodyIsCutAt64KiB) {
  auto server = peer({"big"});
  ASSERT_TRUE(server);
  const Answer answer = exchange({.url = server->url("/big"), .timeout = 30s});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), kMaxBody);
}

TEST_F(QtHttp, ResetSilenceAndTlsFailuresAreTransportErrors) {
  auto reset = peer({"reset"});
  auto silent = peer({"silence"});
  ASSERT_TRUE(reset && silent);
  EXPECT_EQ(exchange({.url = reset->url("/"), .timeout = 10s}).kind, Answer::Kind::transportError);
  // The peer never answers: only the time-out can end this request.
  EXPECT_EQ(exchange({.url = silent->url("/"), .timeout = 300ms}).kind, Answer::Kind::transportError);
  // https to a plain-http peer: the handshake fails and nothing is answered.
  std::string https = reset->url("/");
  https.replace(0, 4, "https");
  EXPECT_EQ(exchange({.url = https, .timeout = 10s}).kind, Answer::Kind::transportError);
}

TEST_F(QtHttp, CancelInFlight) {
  auto silent = peer({"silence"});
  ASSERT_TRUE(silent);
  std::vector<Answer::Kind> answers;
  const auto id = client_.send({.url = silent->url("/"), .timeout = 60s}, [&](Answer a) { answers.push_back(a.kind); });
  ASSERT_TRUE(queue_.runUntil([&] { return silent->requests().size() == 1; }, 60s));
  client_.cancel(id);
  ASSERT_TRUE(queue_.runUntil([&] { return !answers.empty(); }, 60s));
  queue_.runUntilIdle();
  EXPECT_EQ(answers, std::vector<Answer::Kind>{Answer::Kind::cancelled});
}

}  // namespace
}  // namespace pelorin::http
