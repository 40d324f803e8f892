#include "platform/audio/pulse/pulse_audio_system.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/audio/sample_clock.h"

namespace pelorin::audio {
namespace {

constexpr double kRate = 48000;
constexpr int kChannels = 2;
constexpr std::int64_t kFrameBytes = kChannels * sizeof(float);
// Recording fragments of 2048 frames (42.7 ms), never smaller: PipeWire runs
// its whole graph at the smallest latency any stream asks for, and its
// PulseAudio server asks the fragment size for a recording. 2048 is
// PipeWire's largest cycle by default, so a recording of ours never makes
// the cycle of what this computer plays shorter (a short cycle drops out on
// a busy machine). The stamps come from the frame count, not from when a
// fragment arrives, so a larger fragment only delays the sound a little.
constexpr std::uint32_t kFragmentBytes = 2048 * kFrameBytes;
std::int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// An operation's answer callback runs only if the server answers; one
// cancelled because the server went runs its state callback alone. So what the
// answer needs is freed there, once the operation ended either way (a weak
// reference left behind would keep its whole object's memory).
template <typename Data>
void ownUntilEnded(pa_operation* operation, Data* data) {
  if (!operation) {
    delete data;
    return;
  }
  pa_operation_set_state_callback(
      operation,
      [](pa_operation* ended, void* self) {
        if (pa_operation_get_state(ended) != PA_OPERATION_RUNNING) delete static_cast<Data*>(self);
      },
      data);
  pa_operation_unref(operation);
}

DeviceId deviceOf(std::uint32_t sinkIndex) { return sinkIndex + 1; }
// Nothing for device 0 (the default output is named by its own id).
std::optional<std::uint32_t> sinkOf(DeviceId device) {
  if (device == 0) return std::nullopt;
  return device - 1;
}

pa_sample_spec recordingSpec() { return pa_sample_spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kRate), kChannels}; }

// A process is gone when signalling it says so; zombies still count as alive.
bool processAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

struct LoopLock {
  explicit LoopLock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  pa_threaded_mainloop* loop;
};

// Answers of the server, collected on the loop thread for a waiting caller.
template <typename Info>
struct Collect {
  pa_threaded_mainloop* loop;
  std::function<void(const Info&)> each;
  static void callback(pa_context*, const Info* info, int eol, void* self) {
    auto* me = static_cast<Collect*>(self);
    if (eol == 0 && info) {
      me->each(*info);
    } else {
      pa_threaded_mainloop_signal(me->loop, 0);
    }
  }
};

struct Success {
  pa_threaded_mainloop* loop;
  bool ok = false;
  static void callback(pa_context*, int success, void* self) {
    auto* me = static_cast<Success*>(self);
    me->ok = success != 0;
    pa_threaded_mainloop_signal(me->loop, 0);
  }
};

struct Index {
  pa_threaded_mainloop* loop;
  std::uint32_t index = PA_INVALID_INDEX;
  static void callback(pa_context*, std::uint32_t index, void* self) {
    auto* me = static_cast<Index*>(self);
    me->index = index;
    pa_threaded_mainloop_signal(me->loop, 0);
  }
};

struct ServerInfo {
  pa_threaded_mainloop* loop;
  std::optional<std::string> defaultSink;
  static void callback(pa_context*, const pa_server_info* info, void* self) {
    auto* me = static_cast<ServerInfo*>(self);
    if (info && info->default_sink_name && *info->default_sink_name) me->defaultSink = info->default_sink_name;
    pa_threaded_mainloop_signal(me->loop, 0);
  }
};

struct Sink {
  std::uint32_t index = 0;
  std::string name, description, driver;
  bool airPlay = false;
  pa_cvolume volume{};
  bool mute = false;
  pa_usec_t latency = 0;
};

Sink sinkFrom(const pa_sink_info& info) {
  Sink sink;
  sink.index = info.index;
  sink.name = info.name ? info.name : "";
  sink.description = info.description ? info.description : sink.name;
  sink.driver = info.driver ? info.driver : "";
  const char* api = info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_DEVICE_API) : nullptr;
  sink.airPlay = sink.driver.find("raop") != std::string::npos || (api && std::string_view(api) == "raop");
  sink.volume = info.volume;
  sink.mute = info.mute != 0;
  sink.latency = info.latency;
  return sink;
}

bool ownsStream(const pa_sink_input_info& info, std::uint32_t ownClient) {
  if (ownClient != PA_INVALID_INDEX && info.client == ownClient) return true;
  const char* pid = info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  return pid && std::to_string(getpid()) == pid;
}

}  // namespace

// What the loop thread and the callers share. Every field but the listener
// table is used with the loop lock held (the loop thread holds it while it
// runs callbacks).
struct PulseAudioSystem::Core : std::enable_shared_from_this<Core> {
  using Topic = PulseAudioSystem::Topic;
  struct Listener {
    Topic topic;
    DeviceId device;
    Poster post;
    Task changed;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  struct TapCore;

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::string server;

  std::mutex listenerMutex;
  std::map<ListenerId, Listener> listeners;
  ListenerId nextListener = 1;

  std::vector<std::weak_ptr<TapCore>> taps;
  std::uint64_t nextSink = 0;

  ~Core() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  static void stateChanged(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Core*>(self)->loop, 0);
  }

  // Lock held, not on the loop thread.
  bool await(pa_operation* operation) {
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
  }

  int error() const { return context ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED; }

  // Lock held, not on the loop thread. A server that went away (restarted)
  // is reached again with a new context; listeners are told that everything
  // may have changed and running taps set themselves up again.
  bool ready();
  bool connectContext();
  void notify(Topic topic, DeviceId device);
  void notifyAll();
  static void event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  void sweepTaps();

  std::optional<std::string> defaultSinkName() {
    ServerInfo answer{loop};
    if (!await(pa_context_get_server_info(context, &ServerInfo::callback, &answer))) return std::nullopt;
    return answer.defaultSink;
  }
  std::optional<Sink> sink(std::uint32_t index) {
    std::optional<Sink> found;
    Collect<pa_sink_info> collect{loop, [&](const pa_sink_info& info) { found = sinkFrom(info); }};
    if (!await(pa_context_get_sink_info_by_index(context, index, &Collect<pa_sink_info>::callback, &collect))) {
      return std::nullopt;
    }
    return found;
  }
  std::optional<Sink> sinkNamed(const std::string& name) {
    std::optional<Sink> found;
    Collect<pa_sink_info> collect{loop, [&](const pa_sink_info& info) { found = sinkFrom(info); }};
    if (!await(pa_context_get_sink_info_by_name(context, name.c_str(), &Collect<pa_sink_info>::callback, &collect))) {
      return std::nullopt;
    }
    return found;
  }
  std::vector<Sink> sinks() {
    std::vector<Sink> all;
    Collect<pa_sink_info> collect{loop, [&](const pa_sink_info& info) { all.push_back(sinkFrom(info)); }};
    await(pa_context_get_sink_info_list(context, &Collect<pa_sink_info>::callback, &collect));
    return all;
  }
  std::optional<Sink> deviceSink(DeviceId device) {
    auto index = sinkOf(device);
    if (!index || !ready()) return std::nullopt;
    return sink(*index);
  }
  bool succeeded(pa_operation* operation, Success& success) { return await(operation) && success.ok; }
  bool moveInput(std::uint32_t input, const std::string& sinkName) {
    Success success{loop};
    return succeeded(pa_context_move_sink_input_by_name(context, input, sinkName.c_str(), &Success::callback, &success),
                     success);
  }

  // Lock held: sinks of ours left by runs that died; their streams go to the
  // default sink (or, when ours is the default, to another sink) first.
  void repairLeftovers();
};

// One recording: the monitor of our null sink (muteMac) or of the default
// sink. Lock held for every field but `delivery`.
struct PulseAudioSystem::Core::TapCore : std::enable_shared_from_this<TapCore> {
  struct Delivery {
    // Held while delivering and while stopping, so nothing is delivered once
    // stop returned; recursive because a delivery may end in stop.
    std::recursive_mutex mutex;
    bool running = false;
    Poster post;
    AudioHandler onAudio;
  };

  Core* core = nullptr;
  bool muteMac = false;
  bool started = false;
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();

  std::string sinkName;  // ours, with muteMac
  std::uint32_t module = PA_INVALID_INDEX;
  std::uint32_t sinkIndex = PA_INVALID_INDEX;
  std::string previousDefault;
  pa_stream* stream = nullptr;
  std::string recordedSource;
  // Streams we moved into our sink: input index → the sink it came from.
  std::map<std::uint32_t, std::uint32_t> moved;
  // Streams the server would not move (they asked to stay where they are).
  std::set<std::uint32_t> refused;
  std::vector<std::uint8_t> carry;
  // Stamps by the frame count, placed on the host clock by the arrivals.
  SampleClock clock{kRate};

  std::optional<TapFailure> loadSink();
  std::optional<TapFailure> makeStream();
  std::optional<TapFailure> connectStream();
  void sweep();
  void noteMove(std::uint32_t input, bool ok);
  void takeInput(const pa_sink_input_info& info);
  void followDefault(const std::string& defaultSink);
  void read();
  void teardown();
  // Lock held: after a restart of the server, everything again.
  void establish() {
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
    }
    stream = nullptr;
    module = sinkIndex = PA_INVALID_INDEX;
    moved.clear();
    refused.clear();
    clock.reset();
    if (muteMac && loadSink()) return;
    if (makeStream() || connectStream()) return;
  }

  static void readable(pa_stream*, std::size_t, void* self) { static_cast<TapCore*>(self)->read(); }
  static void streamState(pa_stream*, void* self) { pa_threaded_mainloop_signal(static_cast<TapCore*>(self)->core->loop, 0); }
};

bool PulseAudioSystem::Core::connectContext() {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Orvanta");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "app.pelorin");
  context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Orvanta", properties);
  pa_proplist_free(properties);
  if (!context) return false;
  pa_context_set_state_callback(context, &Core::stateChanged, this);
  if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return false;
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop);
  }
  pa_context_set_subscribe_callback(context, &Core::event, this);
  Success success{loop};
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER |
                                                        PA_SUBSCRIPTION_MASK_SINK_INPUT);
  return succeeded(pa_context_subscribe(context, mask, &Success::callback, &success), success);
}

bool PulseAudioSystem::Core::ready() {
  if (pa_threaded_mainloop_in_thread(loop)) return false;  // would wait on itself
  if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
  if (context) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
  if (!connectContext()) return false;
  // The server is back: what a run that died left on it goes first.
  repairLeftovers();
  std::vector<std::shared_ptr<TapCore>> running;
  for (const auto& weak : taps) {
    if (auto tap = weak.lock(); tap && tap->started) running.push_back(tap);
  }
  for (const auto& tap : running) tap->establish();
  notifyAll();
  return context && pa_context_get_state(context) == PA_CONTEXT_READY;
}

void PulseAudioSystem::Core::notify(Topic topic, DeviceId device) {
  // Posted under the table's lock: once removeListener returned, nothing
  // more is posted, and what was posted checks that it is still wanted.
  std::lock_guard guard(listenerMutex);
  for (const auto& [id, listener] : listeners) {
    if (listener.topic != topic || (topic != Topic::defaultOutput && listener.device != device)) continue;
    listener.post([alive = listener.alive, changed = listener.changed] {
      if (*alive) changed();
    });
  }
}

void PulseAudioSystem::Core::notifyAll() {
  std::lock_guard guard(listenerMutex);
  for (const auto& [id, listener] : listeners) {
    listener.post([alive = listener.alive, changed = listener.changed] {
      if (*alive) changed();
    });
  }
}

void PulseAudioSystem::Core::event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
  auto* core = static_cast<Core*>(self);
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER:
      core->notify(Topic::defaultOutput, 0);
      core->sweepTaps();
      break;
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
        // The event does not say what changed: both are told, listeners read.
        core->notify(Topic::volume, deviceOf(index));
        core->notify(Topic::mute, deviceOf(index));
      } else {
        core->sweepTaps();  // a sink that came or went may change the default
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (kind != PA_SUBSCRIPTION_EVENT_REMOVE) core->sweepTaps();
      break;
    default:
      break;
  }
}

// Loop thread (or a caller with the lock): asynchronous, never waits.
void PulseAudioSystem::Core::sweepTaps() {
  for (const auto& weak : taps) {
    if (auto tap = weak.lock(); tap && tap->started) tap->sweep();
  }
}

void PulseAudioSystem::Core::repairLeftovers() {
  struct Leftover {
    std::uint32_t module;
    std::string sink;
  };
  std::vector<Leftover> leftovers;
  const std::string prefix = std::string("sink_name=") + kSinkPrefix;
  Collect<pa_module_info> collect{loop, [&](const pa_module_info& info) {
                                    if (!info.name || std::strcmp(info.name, "module-null-sink") != 0) return;
                                    const std::string argument = info.argument ? info.argument : "";
                                    const auto at = argument.find(prefix);
                                    if (at == std::string::npos) return;
                                    const auto nameEnd = argument.find(' ', at);
                                    std::string name = argument.substr(at + 10, nameEnd == std::string::npos
                                                                                    ? std::string::npos
                                                                                    : nameEnd - at - 10);
                                    const pid_t pid = static_cast<pid_t>(
                                        std::strtol(name.c_str() + std::strlen(kSinkPrefix), nullptr, 10));
                                    // Another running program's, or one of ours: left alone.
                                    if (pid == getpid() || processAlive(pid)) return;
                                    leftovers.push_back({info.index, name});
                                  }};
  await(pa_context_get_module_info_list(context, &Collect<pa_module_info>::callback, &collect));
  for (const Leftover& leftover : leftovers) {
    auto sink = sinkNamed(leftover.sink);
    if (sink) {
      std::string target = defaultSinkName().value_or("");
      if (target == leftover.sink) {
        target.clear();
        for (const Sink& other : sinks()) {
          if (other.name.rfind(kSinkPrefix, 0) != 0) {
            target = other.name;
            break;
          }
        }
        if (!target.empty()) {
          Success success{loop};
          succeeded(pa_context_set_default_sink(context, target.c_str(), &Success::callback, &success), success);
        }
      }
      std::vector<std::uint32_t> inputs;
      Collect<pa_sink_input_info> listing{loop, [&](const pa_sink_input_info& info) {
                                            if (info.sink == sink->index) inputs.push_back(info.index);
                                          }};
      await(pa_context_get_sink_input_info_list(context, &Collect<pa_sink_input_info>::callback, &listing));
      if (!target.empty()) {
        for (std::uint32_t input : inputs) moveInput(input, target);
      }
    }
    Success success{loop};
    succeeded(pa_context_unload_module(context, leftover.module, &Success::callback, &success), success);
  }
}

std::optional<TapFailure> PulseAudioSystem::Core::TapCore::loadSink() {
  pa_threaded_mainloop* loop = core->loop;
  sinkName = std::string(kSinkPrefix) + std::to_string(getpid()) + "." + std::to_string(core->nextSink++);
  const std::string arguments = "sink_name=" + sinkName +
                                " rate=48000 channels=2 sink_properties=device.description=Orvanta";
  Index loaded{loop};
  if (!core->await(pa_context_load_module(core->context, "module-null-sink", arguments.c_str(), &Index::callback,
                                          &loaded)) ||
      loaded.index == PA_INVALID_INDEX) {
    return TapFailure{"aggregate", core->error()};
  }
  module = loaded.index;
  auto sink = core->sinkNamed(sinkName);
  if (!sink) return TapFailure{"aggregate", PA_ERR_NOENTITY};
  sinkIndex = sink->index;
  // Some setups make every new sink the default: ours never stays it.
  if (core->defaultSinkName() == sinkName && !previousDefault.empty()) {
    Success success{loop};
    core->succeeded(pa_context_set_default_sink(core->context, previousDefault.c_str(), &Success::callback, &success),
                    success);
  }
  return std::nullopt;
}

std::optional<TapFailure> PulseAudioSystem::Core::TapCore::makeStream() {
  const pa_sample_spec spec = recordingSpec();
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
  stream = pa_stream_new_with_proplist(core->context, "Orvanta", &spec, &map, properties);
  pa_proplist_free(properties);
  if (!stream) return TapFailure{"ioproc", core->error()};
  pa_stream_set_state_callback(stream, &TapCore::streamState, this);
  pa_stream_set_read_callback(stream, &TapCore::readable, this);
  return std::nullopt;
}

std::optional<TapFailure> PulseAudioSystem::Core::TapCore::connectStream() {
  if (muteMac) {
    recordedSource = sinkName + ".monitor";
  } else {
    auto defaultSink = core->defaultSinkName();
    if (!defaultSink) return TapFailure{"output", -1};
    recordedSource = *defaultSink + ".monitor";
  }
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = kFragmentBytes;
  // Only our own sink's latency follows our recording: a recording of the
  // default output leaves that output's latency as its players set it (on
  // PulseAudio, the monitor's latency is the sink's).
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  if (muteMac) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(stream, recordedSource.c_str(), &attributes, flags) < 0) {
    return TapFailure{"start", core->error()};
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return TapFailure{"start", core->error()};
    pa_threaded_mainloop_wait(core->loop);
  }
  started = true;
  if (muteMac) {
    // A null sink made without listeners renders its first block for the
    // longest latency (2 s) and sleeps through it; a suspend and resume makes
    // it start again at the latency our recording asked for.
    for (int suspend : {1, 0}) {
      Success success{core->loop};
      core->succeeded(
          pa_context_suspend_sink_by_index(core->context, sinkIndex, suspend, &Success::callback, &success), success);
    }
    // Once, waiting, so the speakers are silent when start returns; later
    // streams are taken by the sweeps the server's events start.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> inputs;
    const std::uint32_t own = pa_context_get_index(core->context);
    Collect<pa_sink_input_info> listing{core->loop, [&](const pa_sink_input_info& info) {
                                          if (!ownsStream(info, own) && info.sink != sinkIndex) {
                                            inputs.emplace_back(info.index, info.sink);
                                          }
                                        }};
    core->await(pa_context_get_sink_input_info_list(core->context, &Collect<pa_sink_input_info>::callback, &listing));
    for (const auto& [input, from] : inputs) {
      Success success{core->loop};
      const bool ok = core->succeeded(
          pa_context_move_sink_input_by_index(core->context, input, sinkIndex, &Success::callback, &success), success);
      noteMove(input, ok);
      if (ok) moved.emplace(input, from);
    }
  }
  return std::nullopt;
}

void PulseAudioSystem::Core::TapCore::noteMove(std::uint32_t input, bool ok) {
  if (!ok) {
    refused.insert(input);
    moved.erase(input);
  }
}

void PulseAudioSystem::Core::TapCore::sweep() {
  if (!core->context || pa_context_get_state(core->context) != PA_CONTEXT_READY) return;
  struct Ask {
    std::weak_ptr<TapCore> tap;
  };
  auto* ask = new Ask{weak_from_this()};
  ownUntilEnded(pa_context_get_server_info(
                    core->context,
                    [](pa_context*, const pa_server_info* info, void* self) {
                      auto tap = static_cast<Ask*>(self)->tap.lock();
                      if (tap && tap->started && info && info->default_sink_name) {
                        tap->followDefault(info->default_sink_name);
                      }
                    },
                    ask),
                ask);
  if (!muteMac || sinkIndex == PA_INVALID_INDEX) return;
  auto* listing = new Ask{weak_from_this()};
  ownUntilEnded(pa_context_get_sink_input_info_list(
                    core->context,
                    [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
                      if (eol != 0 || !info) return;
                      if (auto tap = static_cast<Ask*>(self)->tap.lock(); tap && tap->started) tap->takeInput(*info);
                    },
                    listing),
                listing);
}

void PulseAudioSystem::Core::TapCore::takeInput(const pa_sink_input_info& info) {
  if (info.sink == sinkIndex || refused.contains(info.index) || ownsStream(info, pa_context_get_index(core->context))) {
    return;
  }
  moved.emplace(info.index, info.sink);  // keeps the first origin
  struct Move {
    std::weak_ptr<TapCore> tap;
    std::uint32_t input;
  };
  auto* move = new Move{weak_from_this(), info.index};
  ownUntilEnded(pa_context_move_sink_input_by_index(
                    core->context, info.index, sinkIndex,
                    [](pa_context*, int success, void* self) {
                      auto* move = static_cast<Move*>(self);
                      if (auto tap = move->tap.lock()) tap->noteMove(move->input, success != 0);
                    },
                    move),
                move);
}

void PulseAudioSystem::Core::TapCore::followDefault(const std::string& defaultSink) {
  if (muteMac) {
    if (defaultSink == sinkName && !previousDefault.empty()) {
      pa_operation* operation = pa_context_set_default_sink(core->context, previousDefault.c_str(), nullptr, nullptr);
      if (operation) pa_operation_unref(operation);
    } else if (defaultSink != sinkName) {
      previousDefault = defaultSink;
    }
    return;
  }
  // The plain recording follows the default output.
  const std::string source = defaultSink + ".monitor";
  if (!stream || source == recordedSource) return;
  recordedSource = source;
  pa_operation* operation = pa_context_move_source_output_by_name(core->context, pa_stream_get_index(stream),
                                                                  source.c_str(), nullptr, nullptr);
  if (operation) pa_operation_unref(operation);
}

// Loop thread: interleaved float frames become one buffer per channel, stamped
// with the capture time of their first frame.
void PulseAudioSystem::Core::TapCore::read() {
  while (stream && pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (!data) {
      // A hole: the count jumps over it.
      clock.skip(static_cast<std::int64_t>(bytes / kFrameBytes));
      pa_stream_drop(stream);
      continue;
    }
    // The server hands the monitor's sound over in blocks as the sink renders
    // them, and this runs as they arrive: what is still unread (this block
    // included) was captured that long before now. The sink's own latency
    // does not count: the monitor sees the sound before any device plays it.
    const std::size_t unread = carry.size() + pa_stream_readable_size(stream);
    const std::int64_t captured =
        monotonicNanos() - static_cast<std::int64_t>(static_cast<double>(unread / kFrameBytes) * 1e9 / kRate);
    carry.insert(carry.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + bytes);
    pa_stream_drop(stream);
    const std::size_t whole = carry.size() / kFrameBytes;
    if (whole == 0) continue;
    const SampleClock::Stamp stamp = clock.stamp(captured, static_cast<std::int64_t>(whole));
    // Stale sound (the placement moved earlier) is dropped, never sent.
    const auto stale = static_cast<std::size_t>(stamp.stale);
    const std::size_t frames = whole - stale;
    const std::uint8_t* fresh = carry.data() + stale * kFrameBytes;

    PcmPayload payload;
    payload.frameCount = static_cast<std::uint32_t>(frames);
    payload.buffers.assign(kChannels, std::vector<std::uint8_t>(frames * sizeof(float)));
    for (std::size_t frame = 0; frame < frames; ++frame) {
      for (int channel = 0; channel < kChannels; ++channel) {
        std::memcpy(payload.buffers[channel].data() + frame * sizeof(float),
                    fresh + frame * kFrameBytes + channel * sizeof(float), sizeof(float));
      }
    }
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole * kFrameBytes));
    if (frames == 0) continue;
    std::weak_ptr<Delivery> weak = delivery;
    delivery->post([weak, payload = std::move(payload), time = stamp.time] {
      auto kept = weak.lock();
      if (!kept) return;
      std::lock_guard guard(kept->mutex);
      if (kept->running && kept->onAudio) kept->onAudio(payload, time);
    });
  }
}

void PulseAudioSystem::Core::TapCore::teardown() {
  started = false;
  if (stream) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }
  const bool connected = core->context && pa_context_get_state(core->context) == PA_CONTEXT_READY &&
                         !pa_threaded_mainloop_in_thread(core->loop);
  if (module != PA_INVALID_INDEX && connected) {
    std::map<std::uint32_t, std::uint32_t> inputs;
    Collect<pa_sink_input_info> listing{core->loop, [&](const pa_sink_input_info& info) {
                                          if (info.sink != sinkIndex) return;
                                          auto origin = moved.find(info.index);
                                          inputs.emplace(info.index, origin == moved.end() ? PA_INVALID_INDEX
                                                                                           : origin->second);
                                        }};
    core->await(pa_context_get_sink_input_info_list(core->context, &Collect<pa_sink_input_info>::callback, &listing));
    for (const auto& [input, origin] : inputs) {
      Success success{core->loop};
      const bool back = origin != PA_INVALID_INDEX &&
                        core->succeeded(pa_context_move_sink_input_by_index(core->context, input, origin,
                                                                            &Success::callback, &success),
                                        success);
      if (!back) core->moveInput(input, "@DEFAULT_SINK@");
    }
    Success unloaded{core->loop};
    core->succeeded(pa_context_unload_module(core->context, module, &Success::callback, &unloaded), unloaded);
  }
  module = sinkIndex = PA_INVALID_INDEX;
  moved.clear();
}

class PulseAudioSystem::PulseTap final : public Tap {
 public:
  PulseTap(std::shared_ptr<Core> core, std::shared_ptr<Core::TapCore> tap) : core_(std::move(core)), tap_(std::move(tap)) {}
  ~PulseTap() override { stop(); }

  const AudioFormat& format() const override { return format_; }

  std::optional<TapFailure> start() override {
    {
      std::lock_guard guard(tap_->delivery->mutex);
      if (stopped_) return TapFailure{"start", PA_ERR_BADSTATE};
      tap_->delivery->running = true;
    }
    LoopLock lock(core_->loop);
    if (!core_->ready()) return TapFailure{"start", core_->error()};
    if (auto failure = tap_->connectStream()) {
      tap_->teardown();
      return failure;
    }
    return std::nullopt;
  }

  void stop() override {
    {
      std::lock_guard guard(tap_->delivery->mutex);
      if (stopped_) return;
      stopped_ = true;
      tap_->delivery->running = false;
    }
    LoopLock lock(core_->loop);
    tap_->teardown();
    std::erase_if(core_->taps, [&](const auto& weak) { return weak.expired() || weak.lock() == tap_; });
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Core::TapCore> tap_;
  AudioFormat format_ = AudioFormat::standard(kRate, kChannels);
  bool stopped_ = false;  // under the delivery mutex
};

std::unique_ptr<PulseAudioSystem> PulseAudioSystem::connect(const std::string& server, std::string& whyNot) {
  auto core = std::make_shared<Core>();
  core->server = server;
  core->loop = pa_threaded_mainloop_new();
  if (!core->loop) {
    whyNot = "no main loop";
    return nullptr;
  }
  pa_threaded_mainloop_set_name(core->loop, "pelorin-pulse");
  if (pa_threaded_mainloop_start(core->loop) < 0) {
    whyNot = "the main loop did not start";
    return nullptr;
  }
  {
    LoopLock lock(core->loop);
    if (!core->connectContext()) {
      whyNot = pa_strerror(core->error());
      return nullptr;
    }
    // A run that died while it muted this computer left its sink holding
    // the other programs' streams: they play here again from launch on.
    core->repairLeftovers();
  }
  return std::unique_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(core)));
}

PulseAudioSystem::PulseAudioSystem(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PulseAudioSystem::~PulseAudioSystem() {
  {
    std::lock_guard guard(core_->listenerMutex);
    for (auto& [id, listener] : core_->listeners) *listener.alive = false;
    core_->listeners.clear();
  }
  // Taps still held elsewhere keep the core (and its loop) alive.
}

std::vector<OutputDevice> PulseAudioSystem::outputs() {
  LoopLock lock(core_->loop);
  std::vector<OutputDevice> all;
  if (!core_->ready()) return all;
  for (const Sink& sink : core_->sinks()) {
    if (sink.name.rfind(kSinkPrefix, 0) == 0) continue;  // ours is nobody's output
    all.push_back({deviceOf(sink.index), sink.description, sink.name, sink.airPlay, 1});
  }
  return all;
}

std::optional<DeviceId> PulseAudioSystem::defaultOutput() {
  LoopLock lock(core_->loop);
  if (!core_->ready()) return std::nullopt;
  auto name = core_->defaultSinkName();
  if (!name) return std::nullopt;
  auto sink = core_->sinkNamed(*name);
  if (!sink) return std::nullopt;
  return deviceOf(sink->index);
}

bool PulseAudioSystem::setDefaultOutput(DeviceId device) {
  LoopLock lock(core_->loop);
  auto sink = core_->deviceSink(device);
  if (!sink || sink->name.rfind(kSinkPrefix, 0) == 0) return false;
  Success success{core_->loop};
  return core_->succeeded(
      pa_context_set_default_sink(core_->context, sink->name.c_str(), &Success::callback, &success), success);
}

std::optional<float> PulseAudioSystem::volume(DeviceId device) {
  LoopLock lock(core_->loop);
  auto sink = core_->deviceSink(device);
  if (!sink || sink->volume.channels == 0) return std::nullopt;
  return static_cast<float>(static_cast<double>(pa_cvolume_max(&sink->volume)) / PA_VOLUME_NORM);
}

bool PulseAudioSystem::volumeSettable(DeviceId device) { return volume(device).has_value(); }

bool PulseAudioSystem::setVolume(DeviceId device, float volume) {
  if (!std::isfinite(volume)) return false;
  LoopLock lock(core_->loop);
  auto sink = core_->deviceSink(device);
  if (!sink || sink->volume.channels == 0) return false;
  const double scaled = std::clamp(static_cast<double>(volume), 0.0, 1.0 * PA_VOLUME_MAX / PA_VOLUME_NORM);
  pa_cvolume levels = sink->volume;
  pa_cvolume_scale(&levels, static_cast<pa_volume_t>(std::lround(scaled * PA_VOLUME_NORM)));
  Success success{core_->loop};
  return core_->succeeded(
      pa_context_set_sink_volume_by_index(core_->context, sink->index, &levels, &Success::callback, &success), success);
}

bool PulseAudioSystem::hasMute(DeviceId device) {
  LoopLock lock(core_->loop);
  return core_->deviceSink(device).has_value();
}

std::optional<bool> PulseAudioSystem::muted(DeviceId device) {
  LoopLock lock(core_->loop);
  auto sink = core_->deviceSink(device);
  if (!sink) return std::nullopt;
  return sink->mute;
}

bool PulseAudioSystem::setMuted(DeviceId device, bool muted) {
  LoopLock lock(core_->loop);
  auto sink = core_->deviceSink(device);
  if (!sink) return false;
  Success success{core_->loop};
  return core_->succeeded(
      pa_context_set_sink_mute_by_index(core_->context, sink->index, muted ? 1 : 0, &Success::callback, &success),
      success);
}

std::optional<std::int64_t> PulseAudioSystem::outputLatency(DeviceId device) {
  LoopLock lock(core_->loop);
  auto sink = core_->deviceSink(device);
  if (!sink) return std::nullopt;
  return static_cast<std::int64_t>(std::min<pa_usec_t>(sink->latency, INT64_MAX));
}

std::optional<AudioSystem::ListenerId> PulseAudioSystem::addListener(Topic topic, DeviceId device, Poster post,
                                                                     Task changed) {
  if (topic != Topic::defaultOutput) {
    LoopLock lock(core_->loop);
    if (!core_->deviceSink(device)) return std::nullopt;
  }
  std::lock_guard guard(core_->listenerMutex);
  const ListenerId id = core_->nextListener++;
  core_->listeners[id] = {topic, device, std::move(post), std::move(changed), std::make_shared<std::atomic<bool>>(true)};
  return id;
}

std::optional<AudioSystem::ListenerId> PulseAudioSystem::listenDefaultOutput(Poster post, Task changed) {
  return addListener(Topic::defaultOutput, 0, std::move(post), std::move(changed));
}

std::optional<AudioSystem::ListenerId> PulseAudioSystem::listenVolume(DeviceId device, Poster post, Task changed) {
  return addListener(Topic::volume, device, std::move(post), std::move(changed));
}

std::optional<AudioSystem::ListenerId> PulseAudioSystem::listenMute(DeviceId device, Poster post, Task changed) {
  return addListener(Topic::mute, device, std::move(post), std::move(changed));
}

void PulseAudioSystem::removeListener(ListenerId id) {
  std::lock_guard guard(core_->listenerMutex);
  auto found = core_->listeners.find(id);
  if (found == core_->listeners.end()) return;
  *found->second.alive = false;
  core_->listeners.erase(found);
}

AudioSystem::TapResult PulseAudioSystem::makeRecording(bool muteMac, bool repair, Poster post, AudioHandler onAudio) {
  LoopLock lock(core_->loop);
  if (!core_->ready()) return {nullptr, TapFailure{"tap", core_->error()}};
  if (repair) core_->repairLeftovers();
  const pa_sample_spec spec = recordingSpec();
  if (!pa_sample_spec_valid(&spec)) return {nullptr, TapFailure{"format", 0}};
  auto defaultSink = core_->defaultSinkName();
  if (!defaultSink) return {nullptr, TapFailure{"output", -1}};

  auto tap = std::make_shared<Core::TapCore>();
  tap->core = core_.get();
  tap->muteMac = muteMac;
  tap->previousDefault = *defaultSink;
  tap->delivery->post = std::move(post);
  tap->delivery->onAudio = std::move(onAudio);
  std::optional<TapFailure> failure;
  if (muteMac) failure = tap->loadSink();
  if (!failure) failure = tap->makeStream();
  if (failure) {
    tap->teardown();
    return {nullptr, failure};
  }
  core_->taps.push_back(tap);
  return {std::make_unique<PulseTap>(core_, tap), std::nullopt};
}

AudioSystem::TapResult PulseAudioSystem::makeTap(bool muteMac, Poster post, AudioHandler onAudio) {
  return makeRecording(muteMac, true, std::move(post), std::move(onAudio));
}

AudioSystem::TapResult PulseAudioSystem::recordDefaultOutput(Poster post, AudioHandler onAudio) {
  return makeRecording(false, false, std::move(post), std::move(onAudio));
}

std::int64_t PulseAudioSystem::hostNanos() { return monotonicNanos(); }

}  // namespace pelorin::audio
