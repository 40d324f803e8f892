#pragma once
// Awaitable tasks on the main queue, as C++20 coroutines.
//
//   base::Task<int> answer() { co_await base::sleep(50ms); co_return 42; }
//   auto handle = base::spawn(queue, answer());   // runs to its first wait now
//   handle.onDone([&] { use(handle.result()); });
//
// A task runs on the main thread only: every wait (a sleep on the queue's
// clock, a completion called from any thread, another task's handle) resumes
// it through MainQueue::post, never inline. Tasks are lazy; spawn() starts one
// as a root with a Handle, which several waiters may await and share.
//
// Cancellation is cooperative: Handle::cancel() wakes a sleep at once, and
// every wait of a cancelled task ends by throwing TaskCancelled. A task
// spawned with an owner is dropped when the owner is gone: at its next
// resumption its frames are destroyed without running any more of its code.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/main_queue.h"
#include "base/time.h"

namespace pelorin::base {

class TaskCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "task cancelled"; }
};

template <typename T>
class Task;
template <typename T>
class Handle;
template <typename T>
Handle<T> spawn(MainQueue& queue, Task<T> task, std::weak_ptr<const void> owner = {});

namespace task_detail {

// Shared by every coroutine of one spawned task.
struct Context {
  MainQueue* queue = nullptr;
  bool cancelled = false;
  bool owned = false;
  std::weak_ptr<const void> owner;
  // Wakes the current cancellable wait; empty while there is none.
  std::function<void()> wake;
  // Destroys the root frame and completes the handle as cancelled.
  std::function<void()> drop;
  bool dropped = false;
};

// Main thread: resumes `h`, or drops the task when its owner is gone.
void resumeNow(const std::shared_ptr<Context>& context, std::coroutine_handle<> h);
// Any thread: resumeNow() from the main queue.
void resumeLater(const std::shared_ptr<Context>& context, std::coroutine_handle<> h);
// Main thread: marks the task cancelled and wakes its sleep.
void cancel(const std::shared_ptr<Context>& context);

struct PromiseBase {
  std::shared_ptr<Context> context;
  std::exception_ptr error;
  std::coroutine_handle<> continuation;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <typename U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct HandleState {
  std::shared_ptr<Context> context;
  bool done = false;
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::vector<std::pair<std::shared_ptr<Context>, std::coroutine_handle<>>> waiters;
  std::vector<std::function<void()>> observers;

  void finish() {
    done = true;
    context->drop = nullptr;
    for (auto& [waiterContext, h] : waiters) resumeLater(waiterContext, h);
    waiters.clear();
    auto toCall = std::move(observers);
    observers.clear();
    for (auto& observer : toCall) observer();
  }
  T result() const {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return *value;
  }
};

// The frame spawn() starts: it awaits the task and publishes its outcome.
struct RootTask {
  struct promise_type : PromiseBase {
    RootTask get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
  };
  std::coroutine_handle<promise_type> handle;
};

template <typename T>
RootTask runRoot(std::shared_ptr<HandleState<T>> state, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value.emplace();
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->finish();
}

// A wait for a callback: `start` receives the completion to call exactly
// once, from any thread, with the result.
template <typename R>
class CompletionAwaiter {
 public:
  using Complete = std::function<void(R)>;
  explicit CompletionAwaiter(std::function<void(Complete)> start) : start_(std::move(start)) {}

  bool await_ready() noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    context_ = h.promise().context;
    start_([this, context = context_, h](R result) {
      result_.emplace(std::move(result));
      resumeLater(context, h);
    });
  }
  R await_resume() {
    if (context_->cancelled) throw TaskCancelled();
    return std::move(*result_);
  }

 private:
  std::function<void(Complete)> start_;
  std::optional<R> result_;
  std::shared_ptr<Context> context_;
};

class SleepAwaiter {
 public:
  explicit SleepAwaiter(Duration delay) : delay_(delay) {}
  bool await_ready() noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    context_ = h.promise().context;
    suspend(h);
  }
  void await_resume() const {
    if (context_->cancelled) throw TaskCancelled();
  }

 private:
  void suspend(std::coroutine_handle<> h);
  Duration delay_;
  std::shared_ptr<Context> context_;
};

template <typename T>
struct TaskAwaiter {
  std::coroutine_handle<Promise<T>> child;
  bool await_ready() noexcept { return false; }
  template <typename P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
    child.promise().context = parent.promise().context;
    child.promise().continuation = parent;
    return child;
  }
  T await_resume() { return child.promise().take(); }
};

template <typename T>
struct HandleAwaiter {
  std::shared_ptr<HandleState<T>> state;
  bool await_ready() noexcept { return state->done; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    state->waiters.emplace_back(h.promise().context, h);
  }
  T await_resume() { return state->result(); }
};

}  // namespace task_detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = task_detail::Promise<T>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  task_detail::TaskAwaiter<T> operator co_await() && noexcept { return {handle_}; }

 private:
  friend struct task_detail::Promise<T>;
  template <typename U>
  friend Handle<U> spawn(MainQueue& queue, Task<U> task, std::weak_ptr<const void> owner);
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}

  std::coroutine_handle<promise_type> handle_;
};

template <typename T>
Task<T> task_detail::Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> task_detail::Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A spawned task: its outcome, its cancellation, and a wait for it.
template <typename T = void>
class Handle {
 public:
  Handle() = default;

  explicit operator bool() const { return state_ != nullptr; }
  bool done() const { return state_->done; }
  // The value, or the task's error rethrown. Only once done.
  T result() const { return state_->result(); }
  // Main thread. Does nothing once the task is done.
  void cancel() {
    if (!state_->done) task_detail::cancel(state_->context);
  }
  // Main thread: calls `observer` when the task ends (at once when it has).
  void onDone(std::function<void()> observer) {
    if (state_->done) {
      observer();
    } else {
      state_->observers.push_back(std::move(observer));
    }
  }

  // Awaiting shares the outcome: every waiter gets the value or the error.
  task_detail::HandleAwaiter<T> operator co_await() const noexcept { return {state_}; }

 private:
  template <typename U>
  friend Handle<U> spawn(MainQueue& queue, Task<U> task, std::weak_ptr<const void> owner);
  explicit Handle(std::shared_ptr<task_detail::HandleState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<task_detail::HandleState<T>> state_;
};

// Main thread. Starts `task` now; it runs until its first wait. With an
// owner, the task is dropped once the owner has expired.
template <typename T>
Handle<T> spawn(MainQueue& queue, Task<T> task, std::weak_ptr<const void> owner) {
  auto context = std::make_shared<task_detail::Context>();
  context->queue = &queue;
  const std::weak_ptr<const void> none;
  context->owned = owner.owner_before(none) || none.owner_before(owner);
  context->owner = std::move(owner);
  auto state = std::make_shared<task_detail::HandleState<T>>();
  state->context = context;
  auto root = task_detail::runRoot<T>(state, std::move(task));
  root.handle.promise().context = context;
  context->drop = [frame = root.handle, weakState = std::weak_ptr(state), raw = context.get()] {
    raw->dropped = true;
    auto kept = weakState.lock();
    frame.destroy();
    if (kept) {
      kept->error = std::make_exception_ptr(TaskCancelled());
      kept->finish();
    }
  };
  root.handle.resume();
  return Handle<T>(std::move(state));
}

// Waits `delay` on the queue's clock. Cancellation ends it at once.
inline task_detail::SleepAwaiter sleep(Duration delay) { return task_detail::SleepAwaiter(delay); }

// Waits for `start` to call its completion (once, from any thread).
// GCC 12 destroys a capturing lambda written inside a co_await expression
// twice: name the lambda first, then co_await completion<R>(name).
template <typename R, typename F>
task_detail::CompletionAwaiter<R> completion(F&& start) {
  return task_detail::CompletionAwaiter<R>(std::function<void(std::function<void(R)>)>(std::forward<F>(start)));
}

}  // namespace pelorin::base
