// The update feed once its signature holds, as the updater reads it: the
// version we run comes from the input too. Only an https page for a version
// above ours may be offered, and the version order must hold both ways.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/update/check/feed_updater.h"

namespace {

using pelorin::update::FeedUpdater;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorin::fuzzing::FuzzInput input(data, size);
  const std::string current = pelorin::fuzzing::textOf(input.piece());
  const std::string feed = pelorin::fuzzing::textOf(input.rest());
  // Longer feeds are refused before their signature is even fetched.
  if (feed.size() >= FeedUpdater::kMaximumFeedBytes) return 0;

  const auto [outcome, offer] = FeedUpdater::readFeed(feed, current);
  check(offer.has_value() == (outcome == FeedUpdater::Outcome::newer));
  if (outcome == FeedUpdater::Outcome::failed) return 0;
  if (offer) {
    check(offer->page.rfind("https://", 0) == 0);
    check(FeedUpdater::compareVersions(offer->version, current) == 1);
    check(FeedUpdater::compareVersions(current, offer->version) == -1);
  }
  check(FeedUpdater::compareVersions(current, current) == 0);
  return 0;
}
