// The extended screens of a session: the desktop arrangement kept in place
// while the system settles.
#include <chrono>

#include "base/log.h"
#include "model/cast_model.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSettleRound = 250ms;
constexpr int kSettleRounds = 12;

}  // namespace

void CastModel::settleArrangement() {
  if (settleTask_) settleTask_.cancel();
  auto rounds = [](CastModel* self) -> base::Task<> {
    for (int round = 0; round < kSettleRounds; ++round) {
      try {
        co_await base::sleep(kSettleRound);
      } catch (const base::TaskCancelled&) {
        co_return;
      }
      if (!self->arrangement_) co_return;
      try {
        if (self->arrangement_->reassertIfMoved()) {
          base::log("Orvanta: disposition remise en place après un déplacement par macOS");
        }
      } catch (const DisplayArrangement::ArrangementError&) {
      }
    }
  };
  settleTask_ = spawnOwned(rounds(this));
}

}  // namespace pelorin
