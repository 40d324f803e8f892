#pragma once
// The one thread that speaks to the compositor's display configuration. The
// bus connection is not safe to share, so it lives here alone: this thread
// reads the layout again at each MonitorsChanged and publishes a copy that
// any thread may take at once, and it applies the layouts others hand it,
// answering through a callback instead of making them wait.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/portal/mutter_display_config.h"

namespace pelorin::platform {

class MutterDisplayThread {
 public:
  // Called on the owner thread after each newly published layout.
  using Published = std::function<void()>;
  // Builds the layout to apply from the layout as it is when the owner
  // thread gets to it; nothing leaves the layout alone.
  using Builder = std::function<std::optional<std::vector<MutterLogicalConfig>>(const MutterDisplayState&)>;
  // The compositor's answer, on the owner thread: applied, or why not.
  using Answer = std::function<void(bool applied, const std::string& whyNot)>;

  // Connects on the new thread and publishes the first layout before it
  // returns; nothing, with the reason in `whyNot`, when there is no
  // display configuration on the bus.
  static std::unique_ptr<MutterDisplayThread> start(const std::string& busAddress, Published published,
                                                    std::string& whyNot);
  ~MutterDisplayThread();
  MutterDisplayThread(const MutterDisplayThread&) = delete;
  MutterDisplayThread& operator=(const MutterDisplayThread&) = delete;

  // The latest layout read; never null once started. Any thread.
  std::shared_ptr<const MutterDisplayState> state() const;
  // Any thread: applies the built layout for this session only. Once the
  // thread has ended (its bus could not be watched any more), the answer
  // is a refusal, at once.
  void apply(Builder build, Answer answer);
  // Waits until a published layout satisfies `done` or `limit` passes.
  // Only for threads that may wait (never the main one).
  bool waitFor(const std::function<bool(const MutterDisplayState&)>& done, std::chrono::milliseconds limit) const;

 private:
  MutterDisplayThread() = default;
  void run(std::unique_ptr<MutterDisplayConfig> config);
  void publish(MutterDisplayState state);
  // A job for the thread, and what tells its caller when the thread is gone.
  struct Job {
    std::function<void(MutterDisplayConfig&)> run;
    std::function<void()> fail;
  };
  void post(Job job);
  // On the thread as it ends: jobs waiting and to come fail.
  void end();

  Published published_;
  int wake_ = -1;  // eventfd: a job or the stop is waiting
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<const MutterDisplayState> state_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool ended_ = false;
};

}  // namespace pelorin::platform
