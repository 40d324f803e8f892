/*
 * Resumes coroutines through the main queue and ends sleeps early on cancel. Dropped tasks and
 * expired owners are checked at the moment of resumption, not when it is posted.
 */
#include "base/task.h"

namespace pelorin::base::task_detail {

void resumeNow(const std::shared_ptr<Context>& context, std::coroutine_handle<> h) {
  if (context->dropped) return;
  if (context->owned && context->owner.expired()) {
    // Called through a copy, because drop ends in HandleState::finish(), which clears
    // context->drop.
    if (auto drop = context->drop) drop();
    return;
  }
  h.resume();
}

void resumeLater(const std::shared_ptr<Context>& context, std::coroutine_handle<> h) {
  context->queue->post([context, h] { resumeNow(context, h); });
}

void cancel(const std::shared_ptr<Context>& context) {
  context->cancelled = true;
  if (auto wake = std::exchange(context->wake, nullptr)) wake();
}

void SleepAwaiter::suspend(std::coroutine_handle<> h) {
  if (context_->cancelled) {
    resumeLater(context_, h);
    return;
  }
  MainQueue* queue = context_->queue;
  const MainQueue::TimerId timer = queue->postAfter(delay_, [context = context_, h] {
    context->wake = nullptr;
    resumeNow(context, h);
  });
  // Held weakly: the context stores this function, so a strong pointer would be a cycle.
  context_->wake = [context = std::weak_ptr(context_), queue, timer, h] {
    queue->cancel(timer);
    if (auto kept = context.lock()) resumeLater(kept, h);
  };
}

}  // namespace pelorin::base::task_detail
