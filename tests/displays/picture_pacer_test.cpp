#include "displays/picture_pacer.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace pelorin {
namespace {

using Decision = PicturePacer::Decision;

PicturePacer sentAt(std::uint64_t last) {
  PicturePacer pacer;
  pacer.last = last;
  return pacer;
}

TEST(PicturePacer, IntervalOfAFrameRate) {
  EXPECT_EQ(PicturePacer{}.interval, 33'333'333u);
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {30, 33'333'333}, {60, 16'666'666}, {24, 41'666'666}, {1, 1'000'000'000}, {0, 1'000'000'000}, {-5, 1'000'000'000}};
  for (auto [rate, interval] : cases) {
    PicturePacer pacer = sentAt(7);
    pacer.scheduled = pacer.waiting = true;
    pacer.generation = 3;
    pacer.reset(rate);
    EXPECT_EQ(pacer, (PicturePacer{interval})) << rate;
    pacer.setFrameRate(rate);
    EXPECT_EQ(pacer.interval, interval);
  }
}

TEST(PicturePacer, ArrivalsAroundTheDueTime) {
  // interval 33,333,333 and last 1,000,000,000: due at 1,033,333,333, early
  // before 1,029,166,667, a delayed send at the latest by due + interval / 2.
  struct Case {
    const char* name;
    std::int64_t at;
    std::int64_t now;
    Decision decision;
  };
  const Case cases[] = {
      {"early", 1'029'000'000, 1'029'000'000, PicturePacer::SendLater{20'999'999, 0}},
      {"early, seen later", 1'029'000'000, 1'040'000'000, PicturePacer::SendLater{9'999'999, 0}},
      {"early, deadline passed", 1'000'000'000, 1'060'000'000, PicturePacer::SendLater{0, 0}},
      {"just early", 1'029'166'666, 1'029'166'666, PicturePacer::SendLater{20'833'333, 0}},
      {"within the tolerance", 1'029'166'667, 1'029'166'667, PicturePacer::SendNow{}},
      {"a little early", 1'029'200'000, 1'029'200'000, PicturePacer::SendNow{}},
      {"late", 1'100'000'000, 1'100'000'000, PicturePacer::SendNow{}},
      {"negative times count as 0", -5, -5, PicturePacer::SendLater{1'049'999'999, 0}},
  };
  for (const auto& c : cases) {
    PicturePacer pacer = sentAt(1'000'000'000);
    EXPECT_EQ(pacer.arrival(c.at, c.now), c.decision) << c.name;
    bool early = !std::holds_alternative<PicturePacer::SendNow>(c.decision);
    EXPECT_EQ(pacer.waiting, early) << c.name;
    EXPECT_EQ(pacer.scheduled, early) << c.name;
  }
  EXPECT_EQ(PicturePacer{}.arrival(0, 0), Decision{PicturePacer::SendNow{}});  // nothing sent yet
}

TEST(PicturePacer, OneDelayedSendPerPicture) {
  PicturePacer pacer = sentAt(1'000'000'000);
  pacer.generation = 4;
  EXPECT_EQ(pacer.arrival(1'029'000'000, 1'029'000'000), Decision(PicturePacer::SendLater{20'999'999, 4}));
  EXPECT_EQ(pacer.arrival(1'029'100'000, 1'029'100'000), Decision(PicturePacer::AlreadyScheduled{}));
  // An on-time tile sends first; the delayed send then finds a new generation.
  EXPECT_EQ(pacer.arrival(1'033'000'000, 1'033'000'000), Decision(PicturePacer::SendNow{}));
  pacer.sent(1'033'000'000);
  EXPECT_EQ(pacer.generation, 5);
  EXPECT_FALSE(pacer.scheduled || pacer.waiting);
  EXPECT_FALSE(pacer.delayedSendFires(4));

  EXPECT_TRUE(std::holds_alternative<PicturePacer::SendLater>(pacer.arrival(1'040'000'000, 1'040'000'000)));
  EXPECT_TRUE(pacer.delayedSendFires(5));
  EXPECT_FALSE(pacer.scheduled);
  // An older stamp never moves last back; a negative one counts as 0.
  pacer.sent(900);
  EXPECT_EQ(pacer.last, 1'033'000'000u);
  PicturePacer fresh;
  fresh.sent(-20);
  EXPECT_EQ(fresh.last, 0u);
}

// Four tiles, each arriving at 60 images per second with its own phase and
// jitter, paced to 30 pictures per second on a virtual clock, the way the
// capture drives the pacer: about one picture per interval, and no image
// waits longer than one and a half intervals for its picture.
TEST(PicturePacer, UnevenTilesLeaveAtTheFrameRate) {
  PicturePacer pacer;
  pacer.reset(30);
  const std::uint64_t interval = pacer.interval;
  std::multimap<std::uint64_t, std::function<void()>> events;
  std::vector<std::uint64_t> pictures;
  std::optional<std::uint64_t> newest;
  std::optional<std::uint64_t> oldestUnsent;
  std::uint64_t worstWait = 0;
  std::uint64_t now = 0;

  auto send = [&](std::uint64_t stamp) {
    pacer.sent(static_cast<std::int64_t>(stamp));
    pictures.push_back(now);
    if (oldestUnsent) worstWait = std::max(worstWait, now - *oldestUnsent);
    oldestUnsent.reset();
    newest.reset();
  };
  std::uint32_t jitter = 12345;
  for (int tile = 0; tile < 4; ++tile) {
    for (std::uint64_t t = 1'000'000 * tile; t < 2'000'000'000; t += 16'666'666) {
      jitter = jitter * 1103515245 + 12345;
      std::uint64_t at = t + (jitter >> 16) % 3'000'000;
      events.emplace(at, [&, at] {
        newest = std::max(newest.value_or(0), at);
        if (!oldestUnsent) oldestUnsent = at;
        auto decision = pacer.arrival(static_cast<std::int64_t>(at), static_cast<std::int64_t>(now));
        if (std::holds_alternative<PicturePacer::SendNow>(decision)) {
          send(*newest);
        } else if (auto* later = std::get_if<PicturePacer::SendLater>(&decision)) {
          events.emplace(now + later->delay, [&, generation = later->generation] {
            if (pacer.delayedSendFires(generation)) send(newest.value_or(now));
          });
        }
      });
    }
  }
  while (!events.empty()) {
    auto next = events.begin();
    now = next->first;
    auto run = std::move(next->second);
    events.erase(next);
    run();
  }
  // Two seconds of 240 tile images.
  EXPECT_GE(pictures.size(), 55u);
  EXPECT_LE(pictures.size(), 61u);
  EXPECT_LE(worstWait, interval + interval / 2);
}

}  // namespace
}  // namespace pelorin
