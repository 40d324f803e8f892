/*
 * Fetches a small feed and its detached signature over HTTP, checks one against the other and
 * reports whether a newer version exists. The constructor and checkForUpdates both go through run,
 * which spawns a task around check on the HTTP client's queue. Their flag decides whether a result
 * without news is told to the user. The task reads the shared alive_ flag after check has finished
 * and before it touches the callbacks; the destructor clears that flag before it cancels the
 * handles.
 */
#include "platform/update/check/feed_updater.h"

#include <memory>

#include "base/log.h"

namespace pelorin::update {

namespace {

const char* const kUpToDate = "Orvanta est à jour.";
const char* const kCannotCheck = "Impossible de vérifier les mises à jour pour le moment.";

}  // namespace

FeedUpdater::FeedUpdater(FeedSetup setup) : setup_(std::move(setup)) { run(false); }

FeedUpdater::~FeedUpdater() {
  *alive_ = false;
  for (base::Handle<void>& check : checks_) check.cancel();
}

void FeedUpdater::checkForUpdates() { run(true); }

base::Task<std::pair<FeedUpdater::Outcome, std::optional<FeedUpdater::Offer>>> FeedUpdater::check() {
  using Result = std::pair<Outcome, std::optional<Offer>>;
  const Result failed{Outcome::failed, std::nullopt};
  http::Request feedRequest{.url = setup_.feedUrl, .timeout = std::chrono::seconds(30)};
  const http::Answer feed = co_await setup_.http.perform(std::move(feedRequest));
  // The client keeps at most this much of a body: a feed that reaches it
  // may have been cut.
  if (feed.kind != http::Answer::Kind::response || feed.status != 200 || feed.body.size() >= kMaximumFeedBytes) {
    co_return failed;
  }
  // Asked for only once the feed itself has passed, so a failed feed costs a single request.
  http::Request signatureRequest{.url = setup_.feedUrl + ".sig", .timeout = std::chrono::seconds(30)};
  const http::Answer signed_ = co_await setup_.http.perform(std::move(signatureRequest));
  if (signed_.kind != http::Answer::Kind::response || signed_.status != 200) co_return failed;
  if (!feedSigned(feed.body, signed_.body, setup_.publicKeyHex)) {
    base::log("Orvanta: flux de mises à jour refusé (signature invalide)");
    co_return failed;
  }
  co_return readFeed(feed.body, setup_.currentVersion);
}

void FeedUpdater::run(bool userAsked) {
  // The lambda captures nothing on purpose: a coroutine copies its parameters into its frame,
  // while captures would live in the lambda object, which is gone once run returns.
  auto task = [](FeedUpdater* self, std::shared_ptr<bool> alive, bool userAsked) -> base::Task<void> {
    const auto [outcome, offer] = co_await self->check();
    if (!*alive) co_return;
    switch (outcome) {
      case Outcome::newer:
        if (userAsked) {
          // Both branches dereference offer, so readFeed has to pair Outcome::newer with a value.
          self->setup_.openPage(offer->page);
        } else {
          self->setup_.notice("Orvanta " + offer->version +
                              " est disponible : « Rechercher les mises à jour… » ouvre sa page.");
        }
        break;
      case Outcome::upToDate:
        if (userAsked) self->setup_.notice(kUpToDate);
        break;
      case Outcome::failed:
        if (userAsked) self->setup_.notice(kCannotCheck);
        break;
    }
  };
  // Finished handles are dropped before each new one is added, which keeps repeated checks from
  // growing the list.
  std::erase_if(checks_, [](const base::Handle<void>& check) { return check.done(); });
  checks_.push_back(base::spawn(setup_.http.queue(), task(this, alive_, userAsked), std::weak_ptr<const void>(alive_)));
}

}  // namespace pelorin::update
