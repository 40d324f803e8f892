/*
 * Checks how tuning settings are decoded from untrusted JSON and how a polled input file turns
 * into apply requests and a status record. Most tests follow one path: write the input file, let
 * the poller read it on a serial queue, answer its apply callback, then read back the status JSON
 * it leaves beside the input. The fixture's queue runs on a virtual clock, so a poll happens only
 * at start, on request or when a test advances time. Tests wait for the queue to be idle before
 * touching the shared request list. The last test alone uses the shared queue and real time.
 */
#include "capture/lab_live_tuning.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace pelorin::capture {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kDefaultBitRate = 8'000'000;
// Revision 0 is refused in an input file, so a record or request with revision 0 can only stand
// for these defaults or for input that gave no usable revision.
const LabTuningSettings kDefaults{1, 0, true, kDefaultBitRate, 0};

// The interval is passed as text so that a case can hold spellings a double would not print, such
// as 1e400. Admission is fixed to false, the opposite of the defaults, so settings from a file
// differ from the defaults even at the default bit rate.
std::string input(std::int64_t revision, std::int64_t bitRate = 4'000'000, const std::string& interval = "2") {
  return R"({"version":1,"revision":)" + std::to_string(revision) + R"(,"admissionEnabled":false,"bitRate":)" +
         std::to_string(bitRate) + R"(,"keyframeIntervalSeconds":)" + interval + "}";
}

// Rewrites the file in place. The stream closes when the function returns, so the whole content is
// on disk before the caller triggers a poll.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that can't be opened gives nullopt, which keeps a missing status record distinct from one
// with no content.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  // Strict mode also refuses comments, duplicate keys and trailing text, so a status record has to
  // be plain JSON to pass. A failure is recorded without stopping the test, and the caller then
  // gets whatever root was built.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << text;
  return root;
}

LabTuningApplyResult appliedAsRequested(const LabTuningSettings& settings) {
  LabTuningApplyResult result;
  result.phase = "applied";
  result.applied = settings;
  return result;
}

// Counts the status file's replacements: each atomic write ends in a rename
// into the lab folder. The rename's other half is watched too, since inotify
// merges identical events that follow each other.
class StatusWrites {
 public:
  // The watch reports only what happens after it is added, so the object must exist before the
  // first poll that should be counted. Non-blocking reads let take() drain the events and come
  // back when none are left.
  explicit StatusWrites(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  }
  ~StatusWrites() { ::close(fd_); }
  // Writes seen since the last call; waits up to `wait` for at least `atLeast`.
  int take(int atLeast = 0, std::chrono::milliseconds wait = 0ms) {
    int count = 0;
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Each round drains what has arrived, then sleeps in poll() for the remaining time. With the
    // default arguments the deadline has already passed after the first drain, so the call is a
    // plain count of the events so far.
    while (true) {
      alignas(inotify_event) char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
        // One read can return several events of different lengths. Each is a fixed header followed
        // by len bytes of name, padding included, so the step to the next event must add both.
        for (char* at = buffer; at < buffer + n;) {
          auto* event = reinterpret_cast<inotify_event*>(at);
          // The half of a rename that moves a file away is skipped here, so one replacement counts
          // once. The name is padded with zero bytes, and building a string from it stops at the
          // first.
          if ((event->mask & IN_MOVED_TO) && event->len &&
              std::string(event->name) == LabLiveTuning::kStatusFileName) {
            ++count;
          }
          at += sizeof(inotify_event) + event->len;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The result can exceed atLeast, since a drain counts everything pending. It can also fall
      // short when the time runs out, so callers have to check it.
      if (count >= atLeast || left <= 0ms) return count;
      pollfd ready{fd_, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(left.count()));
    }
  }

 private:
  int fd_;
};

// Members are destroyed in reverse order: the tuning object first, then the queue, and only then
// the request list and the answer that the apply callback uses through this. Moving the queue
// above those members would let late work reach destroyed ones.
class LabLiveTuningTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path lab = temp / "PelorinLab";
  fs::path inputFile = lab / LabLiveTuning::kInputFileName;
  fs::path statusFile = lab / LabLiveTuning::kStatusFileName;
  // The apply callback's answer; none keeps the completion in `pending`.
  std::function<std::optional<LabTuningApplyResult>(const LabTuningSettings&)> answer = appliedAsRequested;
  std::vector<LabTuningSettings> requests;  // written on the queue, read once it is idle
  // Holding the completion lets a test finish the apply whenever it likes, from another thread,
  // after stop() or after the tuning object is gone.
  LabLiveTuning::Completion pending;
  // Time on this queue moves only through advanceClock(), so the one-second rhythm can be checked
  // to the millisecond without sleeping.
  base::SerialQueue queue{"app.pelorin.test", base::SerialQueue::VirtualClock{}};
  std::shared_ptr<LabLiveTuning> tuning;

  void SetUp() override { fs::create_directory(lab); }

  std::shared_ptr<LabLiveTuning> make(std::optional<std::string> bundle = "app.pelorin.mac.lab",
                                      const fs::path& folder = {}) {
    return LabLiveTuning::make(folder.empty() ? lab : folder, kDefaults, bundle,
                               [this](const LabTuningSettings& settings, LabLiveTuning::Completion completion) {
                                 // The request is stored before the answer is asked for, so a test
                                 // that keeps the completion can still build its result from
                                 // requests.back(). The callback looks up answer at each call, so
                                 // a test may replace it after make().
                                 requests.push_back(settings);
                                 if (auto result = answer(settings)) {
                                   completion(*result);
                                 } else {
                                   pending = std::move(completion);
                                 }
                               },
                               queue);
  }

  // Keeps an instance the test has already made, which is how a stopped one is restarted. Waiting
  // for the queue lets the first poll, its apply and its status write finish before the test looks
  // at the files.
  void start() {
    if (!tuning) tuning = make();
    tuning->start();
    queue.waitUntilIdle();
  }
  void pollNow() {
    // The poll runs on the queue itself, so it can't overlap one started by the timer.
    queue.sync([&] { tuning->poll(); });
    queue.waitUntilIdle();  // the completion hops back to the queue
  }
  std::optional<Json::Value> status() {
    auto text = readFile(statusFile);
    if (!text) return std::nullopt;
    return parse(*text);
  }
  // The record written since the last call (the file is then removed), or null.
  Json::Value takeStatus() {
    auto record = status();
    // Removing the record is what makes "nothing written" visible: after a silent poll the file is
    // still absent, whereas a leftover file would look like a fresh report.
    fs::remove(statusFile);
    return record ? *record : Json::Value();
  }
  std::string takePhase() {
    Json::Value record = takeStatus();
    return record.isNull() ? "" : record["result"]["phase"].asString();
  }
};

TEST(LabTuningSettings, DecodeAcceptsOnlyTheStrictFormat) {
  // schema and range are the two results read from LabTuningInputError, and other is a different
  // std::runtime_error, as for text that isn't JSON. rangeOrOther leaves open whether the JSON
  // reader or the range check refuses a number too large for a double.
  enum Outcome { ok, schema, range, other, rangeOrOther };
  struct Case {
    std::string bytes;
    Outcome outcome;
  };
  // Trailing spaces keep the JSON valid, so only the size can decide: 4097 bytes are refused,
  // while the same text one space shorter, 4096 bytes, is accepted.
  const std::string big = input(1) + std::string(4097 - input(1).size(), ' ');
  const std::vector<Case> cases = {
      {input(1), ok},
      {input(1, 1'000'000), ok},
      {input(1, kDefaultBitRate), ok},
      {input(1, 4'000'000, "0"), ok},
      {input(1, 4'000'000, "1"), ok},
      {input(1, 4'000'000, "60"), ok},
      {input(1, 4'000'000, "2.5"), ok},
      {" \n" + input(1) + "\n ", ok},
      {std::string(big.begin(), big.end() - 1), ok},  // 4096 bytes
      {big, schema},                                   // 4097 bytes
      {"[1]", schema},
      {R"({"version":1,"revision":1,"admissionEnabled":true,"bitRate":4000000})", schema},
      {R"({"version":1,"revision":1,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":0,"x":1})",
       schema},
      {R"({"version":1,"revision":1,"admissionEnabled":true,"bitRate":4000000,"keyFrameIntervalSeconds":0})", schema},
      {R"({"version":2,"revision":1,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":0})", range},
      {input(0), range},
      {input(-3), range},
      {input(1, 999'999), range},
      {input(1, kDefaultBitRate + 1), range},
      {input(1, 4'000'000, "0.5"), range},
      {input(1, 4'000'000, "61"), range},
      {input(1, 4'000'000, "-1"), range},
      {input(1, 4'000'000, "1e400"), rangeOrOther},  // overflows a double
      {"", other},
      {input(1) + "x", other},
      {input(1) + input(1), other},
      {"// note\n" + input(1), other},
      {R"({"version":1,"revision":1,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":0,})", other},
      {R"({"version":1,"revision":1,"revision":2,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":0})",
       other},
      {R"({"version":1,"revision":1.0,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":0})", other},
      {R"({"version":1,"revision":1,"admissionEnabled":1,"bitRate":4000000,"keyframeIntervalSeconds":0})", other},
      {R"({"version":1,"revision":1,"admissionEnabled":true,"bitRate":"4000000","keyframeIntervalSeconds":0})", other},
      {R"({"version":1,"revision":1,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":null})", other},
      {R"({"version":1,"revision":99999999999999999999,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":0})",
       other},
      // Deeper than the JSON reader's stack limit, within the size limit.
      {std::string(4000, '['), other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 200));
    try {
      LabTuningSettings settings = LabTuningSettings::decode(c.bytes, kDefaultBitRate);
      // A bad input that decodes without an error fails here, because its expected outcome isn't
      // ok. A good input that throws fails in the handlers below, which never accept ok.
      EXPECT_EQ(c.outcome, ok);
      // Round trip: the settings written out as JSON must be valid input again and give equal
      // settings, even with the different spacing of the styled text.
      EXPECT_EQ(LabTuningSettings::decode(settings.json().toStyledString(), kDefaultBitRate), settings);
    } catch (const LabTuningInputError& error) {
      // Handlers are tried in order, so the specific error has to be caught ahead of
      // std::runtime_error for its kind to be seen.
      Outcome outcome = error.kind() == LabTuningInputError::Kind::invalidSchema ? schema : range;
      EXPECT_TRUE(c.outcome == outcome || (c.outcome == rangeOrOther && outcome == range));
    } catch (const std::runtime_error&) {
      EXPECT_TRUE(c.outcome == other || c.outcome == rangeOrOther);
    }
  }
  // Checks that each value lands in its own field: revision 3, admission off, 2500000 bits and 7.5
  // seconds, with no two numbers alike.
  LabTuningSettings settings = LabTuningSettings::decode(input(3, 2'500'000, "7.5"), kDefaultBitRate);
  EXPECT_EQ(settings, (LabTuningSettings{1, 3, false, 2'500'000, 7.5}));
}

// Outside input: whatever the bytes, decode returns valid settings or throws
// one of its two kinds of error.
TEST(LabTuningSettings, DecodeSurvivesRandomAndMutatedBytes) {
  // A fixed seed gives the same 40000 inputs on each run, so a failure can be repeated.
  std::mt19937 random(46);
  // Two of the seeds sit on the limits of the bit rate and the interval, so a single changed digit
  // is often enough to cross a range check.
  const std::vector<std::string> seeds = {input(1), input(5, 1'000'000, "60"), input(2, kDefaultBitRate, "0")};
  const std::string alphabet = "{}[]\":,0123456789.eE+-truefalsnl \\/\n\x01\xff";
  int accepted = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string bytes;
    // One input in eight is pure noise of 0 to 63 bytes. The others start from a valid seed and
    // get one to four edits, which keeps them close enough to valid to get past the JSON reader at
    // times.
    if (i % 8 == 0) {
      bytes.resize(random() % 64);
      for (auto& byte : bytes) byte = static_cast<char>(random());
    } else {
      bytes = seeds[random() % seeds.size()];
      for (int edits = 1 + random() % 4; edits > 0; --edits) {
        std::size_t at = bytes.empty() ? 0 : random() % bytes.size();
        char byte = random() % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
        // The edits are overwrite, insert, delete one to four bytes, and repeat a piece of up to
        // seven bytes. erase and substr cut a length that runs past the end, so only the start
        // position has to be in range.
        switch (random() % 4) {
          case 0: if (!bytes.empty()) bytes[at] = byte; break;
          case 1: bytes.insert(bytes.begin() + at, byte); break;
          case 2: if (!bytes.empty()) bytes.erase(at, 1 + random() % 4); break;
          default: if (!bytes.empty()) bytes.insert(at, bytes.substr(random() % bytes.size(), random() % 8)); break;
        }
      }
    }
    try {
      LabTuningSettings settings = LabTuningSettings::decode(bytes, kDefaultBitRate);
      ++accepted;
      EXPECT_EQ(settings.version, 1);
      EXPECT_GT(settings.revision, 0);
      EXPECT_GE(settings.bitRate, 1'000'000);
      EXPECT_LE(settings.bitRate, kDefaultBitRate);
      double interval = settings.keyframeIntervalSeconds;
      // A NaN would fail every comparison here, so it can't slip through as a valid interval.
      // Values between 0 and 1 are refused as well.
      EXPECT_TRUE(interval == 0 || (interval >= 1 && interval <= 60)) << interval;
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_GT(accepted, 0);  // the mutations also reach the valid side
}

TEST_F(LabLiveTuningTest, EachDistinctContentIsTakenIntoAccountOnce) {
  struct Step {
    std::optional<std::string> content;  // none: no file
    std::string phase;                   // "": nothing written
    std::int64_t requested;              // the requested revision
  };
  // The steps share one instance, so each depends on those before it. Revision 1 at 5000000 is
  // stale because 1 was already applied with other content. Deleting the file brings the defaults
  // back but does not lower the highest applied revision: after 6, another 6 is still stale and 7
  // is applied.
  const std::vector<Step> steps = {
      {std::nullopt, "applied", 0},  // no file at the first poll: the defaults
      {std::nullopt, "", 0},
      {input(1), "applied", 1},
      {input(1), "", 0},  // saved unchanged
      {input(1, 5'000'000), "staleRevision", 1},
      {input(1, 5'000'000), "", 0},
      {input(5), "applied", 5},
      {input(5, 6'000'000), "staleRevision", 5},
      {input(4), "staleRevision", 4},
      {input(6), "applied", 6},
      {std::nullopt, "applied", 0},  // deleted: the defaults again
      {input(6, 3'000'000), "staleRevision", 6},
      {input(7), "applied", 7},
  };
  tuning = make();
  Json::Value inForce = kDefaults.json();
  std::size_t applies = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    if (step.content) {
      writeFile(inputFile, *step.content);
    } else {
      fs::remove(inputFile);
    }
    // Starting already makes the first poll, so a further poll in step 0 would come second and
    // find nothing new.
    if (i == 0) {
      start();
    } else {
      pollNow();
    }
    Json::Value record = takeStatus();
    // A silent step skips the checks below, but an unwanted apply in it would still show: the next
    // step that writes a record compares the total number of requests.
    if (step.phase.empty()) {
      EXPECT_TRUE(record.isNull()) << record;
      continue;
    }
    ASSERT_FALSE(record.isNull());
    EXPECT_EQ(record["result"]["phase"].asString(), step.phase);
    EXPECT_EQ(record["revision"].asInt64(), step.requested);
    Json::Value requested =
        step.content ? LabTuningSettings::decode(*step.content, kDefaultBitRate).json() : kDefaults.json();
    EXPECT_EQ(record["requested"], requested);
    if (step.phase == "applied") {
      ++applies;
      inForce = requested;
      ASSERT_EQ(requests.size(), applies);
      EXPECT_EQ(requests.back().json(), requested);
    }
    // A stale record shows what was asked for and, separately, what is still in force. For
    // revision 1 at 5000000 the applied part still holds 4000000.
    EXPECT_EQ(record["result"]["applied"], inForce);
    EXPECT_EQ(requests.size(), applies);
  }
}

TEST_F(LabLiveTuningTest, InvalidContentIsReportedOnceWithoutRequestedSettings) {
  start();  // no file: the defaults
  // Taking the defaults' record first leaves the status file absent, so each record read in the
  // loop belongs to that content.
  ASSERT_EQ(takePhase(), "applied");
  // No two neighbouring entries are equal, since unchanged bytes would not be reported again.
  // Wrong members, values out of range and text that isn't JSON all end in the same phase.
  const std::vector<std::string> contents = {
      R"({"version":1,"revision":1,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":0,"sixth":0})",
      R"({"version":1,"revision":1,"admissionEnabled":true,"bitRate":4000000})",
      R"({"version":2,"revision":1,"admissionEnabled":true,"bitRate":4000000,"keyframeIntervalSeconds":0})",
      input(0),
      input(1, 999'999),
      input(1, kDefaultBitRate + 1),
      input(1, 4'000'000, "0.5"),
      input(1, 4'000'000, "61"),
      input(1) + "// comment",
      "",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    writeFile(inputFile, content);
    pollNow();
    Json::Value record = takeStatus();
    EXPECT_EQ(record["result"]["phase"].asString(), "invalidInput");
    EXPECT_FALSE(record.isMember("requested"));
    // The record gives revision 0 even where the text itself says 1, because nothing is taken from
    // content that failed to decode.
    EXPECT_EQ(record["revision"].asInt64(), 0);
    EXPECT_EQ(record["result"]["applied"], kDefaults.json());
    pollNow();
    EXPECT_EQ(takePhase(), "");
  }
  // The single request is the one for the defaults at the start. Bad content neither reaches the
  // callback nor makes the defaults be applied again.
  EXPECT_EQ(requests.size(), 1u);
}

// Clears the capabilities that let root pass file permissions, for the
// calling thread only.
void dropFilePermissionOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of this interface passes 64 capability bits as two 32-bit halves, so the kernel
  // needs an array of two. Both capabilities cleared below are numbered under 32 and lie in the
  // first half.
  __user_cap_data_struct data[2] = {};
  // The current sets are read first and only two effective bits changed, so the thread keeps its
  // other capabilities, including those the tests need for mknod or chown.
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[0].effective &= ~(1u << capability);
  }
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

TEST_F(LabLiveTuningTest, FilesThatAreNotPlainSmallFilesAreReportedAtEveryPoll) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* phase;
  };
  // The link's target lies outside the lab folder and holds valid settings, so the only reason to
  // refuse that case is the link itself.
  const fs::path target = temp / "valid.json";
  writeFile(target, input(1));
  int listener = -1;
  const std::vector<Case> cases = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "invalidFile"},
      {"symlink to a valid file", [&](const fs::path& p) { fs::create_symlink(target, p); }, "invalidFile"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "invalidFile"},
      {"socket",
       [&](const fs::path& p) {
         listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
         // Binding is enough to create the socket's entry in the folder. Nothing listens or
         // connects, because only the type of the file matters.
         ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       },
       "invalidFile"},
      {"device", [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
       "invalidFile"},
      {"4097 bytes", [](const fs::path& p) { writeFile(p, input(1) + std::string(4097 - input(1).size(), ' ')); },
       "invalidFile"},
      {"unreadable",
       [](const fs::path& p) {
         writeFile(p, input(1));
         fs::permissions(p, fs::perms::none);
       },
       "fileReadFailed"},
  };
  // The queue's thread reads as an ordinary user would.
  if (::geteuid() == 0) queue.sync([] { dropFilePermissionOverride(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && std::string(c.name) == "device") continue;  // mknod needs root
    // A new instance for each case starts with no memory of earlier files and no apply in flight.
    tuning = make();
    c.make(inputFile);
    start();
    // The first pass reads the record made by start(), and later passes read those of pollNow().
    // Three records for an unchanged file show that these errors repeat, unlike invalid content,
    // which is reported once.
    for (int poll = 0; poll < 3; ++poll) {
      Json::Value record = takeStatus();
      EXPECT_EQ(record["result"]["phase"].asString(), c.phase);
      EXPECT_FALSE(record.isMember("requested"));
      EXPECT_EQ(record["result"]["applied"], kDefaults.json());
      pollNow();  // returns: a FIFO blocks neither the open nor the read
    }
    // The defaults are not applied either: an entry that can't be used is not treated like a
    // missing file.
    EXPECT_TRUE(requests.empty());
    tuning->stop();
    queue.waitUntilIdle();
    fs::remove_all(inputFile);
    fs::remove(statusFile);
    if (listener >= 0) ::close(listener);
    listener = -1;
  }
}

TEST_F(LabLiveTuningTest, ResultsRaiseTheRevisionOnlyWhenTheSettingsAreInForce) {
  struct Case {
    std::string phase;
    bool raises;
  };
  // 6000000 is neither the default 8000000 nor the requested 4000000, so finding it in the record
  // proves that it came from the callback's result.
  const LabTuningSettings previous{1, 0, true, 6'000'000, 0};
  for (const Case& c : std::vector<Case>{{"applied", true},
                                         {"acceptedUnverified", true},
                                         {"rejectedRolledBack", false},
                                         {"rejectedRollbackUnverified", false},
                                         {"rollbackFailed", false},
                                         {"staleSession", false},
                                         {"unknownEncoderState", false}}) {
    SCOPED_TRACE(c.phase);
    tuning = make();
    requests.clear();
    answer = [&](const LabTuningSettings&) {
      LabTuningApplyResult result;
      result.phase = c.phase;
      result.applied = previous;
      return result;
    };
    writeFile(inputFile, input(3));
    start();
    Json::Value record = takeStatus();
    EXPECT_EQ(record["result"]["phase"].asString(), c.phase);
    EXPECT_EQ(record["result"]["applied"], previous.json());  // stored for later records
    // The same revision again: stale only when the first one counts as applied.
    writeFile(inputFile, input(3, 2'000'000));
    pollNow();
    // When the phase counts as applied, the second file with revision 3 is stale and the callback
    // is not asked again. Otherwise revision 3 is still free, so it is requested a second time and
    // ends in the same phase.
    EXPECT_EQ(takePhase(), c.raises ? "staleRevision" : c.phase);
    EXPECT_EQ(requests.size(), c.raises ? 1u : 2u);
    tuning->stop();
    queue.waitUntilIdle();
  }
}

TEST_F(LabLiveTuningTest, StatusRecordIsCompactSortedAndDatedInUtc) {
  answer = [](const LabTuningSettings& settings) {
    LabTuningApplyResult result = appliedAsRequested(settings);
    result.propertyStatus = {{"bitRate", 0}, {"bitRateReadback", -12900}};
    // An empty map must still appear in the record, as {}, rather than be left out.
    result.rollbackStatus = {};
    result.readback = {{"bitRate", {4'000'000}}};
    result.applicationSettings = {{"keyframeIntervalSeconds", 2}, {"admissionEnabled", 0}};
    return result;
  };
  writeFile(inputFile, input(1));
  start();
  auto text = readFile(statusFile);
  ASSERT_TRUE(text);
  const std::string settings =
      R"({"admissionEnabled":false,"bitRate":4000000,"keyframeIntervalSeconds":2.0,"revision":1,"version":1})";
  // The comparison covers every byte: keys in sorted order, no spaces and no final newline. Status
  // codes and revisions print as integers, while readback, application settings and the interval
  // print as doubles, so 2 becomes 2.0.
  const std::string expected =
      R"({"requested":)" + settings + R"(,"result":{"applicationSettings":{"admissionEnabled":0.0,)"
      R"("keyframeIntervalSeconds":2.0},"applied":)" + settings +
      R"(,"phase":"applied","propertyStatus":{"bitRate":0,"bitRateReadback":-12900},)"
      R"("readback":{"bitRate":[4000000.0]},"rollbackStatus":{}},"revision":1,)"
      R"("session":"UUID","timestamp":"DATE","version":1})";
  std::string normalized = *text;
  // Each "pattern" character stands for a hexadecimal digit (x) or a decimal one (9).
  auto replaceValue = [&](const std::string& key, const std::string& pattern, const std::string& placeholder) {
    std::string opening = "\"" + key + "\":\"";
    std::size_t at = normalized.find(opening);
    ASSERT_NE(at, std::string::npos) << key;
    at += opening.size();
    std::string value = normalized.substr(at, pattern.size());
    ASSERT_EQ(value.size(), pattern.size());
    // The value is checked character by character before it is replaced, so the placeholder can't
    // hide a malformed one. Hexadecimal digits must be upper case, and other pattern characters
    // must match exactly.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      char c = value[i];
      bool fits = pattern[i] == 'x'   ? std::isxdigit(c) && !std::islower(c)
                  : pattern[i] == '9' ? std::isdigit(c)
                                      : c == pattern[i];
      ASSERT_TRUE(fits) << key << ": " << value;
    }
    normalized.replace(at, pattern.size(), placeholder);
  };
  // The fixed 4 is the version digit of a random UUID.
  replaceValue("session", "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx", "UUID");
  replaceValue("timestamp", "9999-99-99T99:99:99Z", "DATE");
  EXPECT_EQ(normalized, expected);
  EXPECT_EQ(parse(*text)["session"].asString(), tuning->session());
  // A second, independent JSON parser has to accept the file as well.
  EXPECT_EQ(std::system(("/usr/bin/python3 -m json.tool " + statusFile.string() + " >/dev/null").c_str()), 0);

  struct stat info{};
  ASSERT_EQ(::stat(statusFile.c_str(), &info), 0);
  // The mask keeps the set-user-ID, set-group-ID and sticky bits, so those must be clear too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(lab.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(LabLiveTuningTest, UnwritableRecordsLeaveThePreviousStatusFile) {
  struct Case {
    const char* name;
    std::function<void(LabTuningApplyResult&)> spoil;
    bool limitFileSize = false;
  };
  // 400 numbers of ten characters each already need 4000 bytes and their commas another 399, which
  // takes the record over 4096. JSON has no spelling for NaN, and the last case fails in the write
  // itself.
  const std::vector<Case> cases = {
      {"over 4096 bytes",
       [](LabTuningApplyResult& result) { result.readback["bitRate"] = std::vector<double>(400, 123456.789); }},
      {"not a JSON number", [](LabTuningApplyResult& result) { result.readback["bitRate"] = {std::nan("")}; }},
      {"failed write", [](LabTuningApplyResult&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tuning = make();
    // Undoes the spoiling answer of the previous round, so the record for revision 1 can be
    // written and later serve as the one to preserve.
    answer = appliedAsRequested;
    writeFile(inputFile, input(1));
    start();
    auto before = readFile(statusFile);
    ASSERT_TRUE(before);
    answer = [&](const LabTuningSettings& settings) {
      LabTuningApplyResult result = appliedAsRequested(settings);
      c.spoil(result);
      return result;
    };
    writeFile(inputFile, input(2));
    if (c.limitFileSize) {
      // Writes past 64 bytes fail with EFBIG instead of raising SIGXFSZ.
      auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      // The limit holds for the whole process, so it reaches the queue's thread, but also any
      // other file the test would write; it is lifted right after the poll. Only the soft limit is
      // lowered, because an ordinary user could not raise the hard one again.
      rlimit limited{64, old.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &limited);
      pollNow();
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, previousHandler);
    } else {
      pollNow();
    }
    // The settings were still requested: a record that can't be written does not hold back the
    // apply.
    EXPECT_EQ(requests.back().revision, 2);
    EXPECT_EQ(readFile(statusFile), before);
    std::size_t entries = std::distance(fs::directory_iterator(lab), fs::directory_iterator());
    EXPECT_EQ(entries, 2u);  // the input and the status: no temporary file left
    tuning->stop();
    queue.waitUntilIdle();
  }
}

TEST_F(LabLiveTuningTest, StatusIsWrittenOnlyInAPrivateFolderOfTheUser) {
  struct Case {
    const char* name;
    std::function<fs::path()> folder;  // the lab folder to use
    bool written;
  };
  const fs::path other = temp / "other";
  // A folder of the user's own is created with its parents or tightened to owner-only access. A
  // symbolic link is refused even when its target would be acceptable.
  const std::vector<Case> cases = {
      {"missing, with a missing parent", [&] { return temp / "cache" / "PelorinLab"; }, true},
      {"ours, too open",
       [&] {
         fs::create_directory(temp / "open");
         fs::permissions(temp / "open", fs::perms::all);
         return temp / "open";
       },
       true},
      {"symlink to ours",
       [&] {
         fs::create_directory(temp / "real");
         fs::create_directory_symlink(temp / "real", temp / "link");
         return temp / "link";
       },
       false},
      {"another user's", [&] { return other; }, false},
      {"symlink to another user's",
       [&] {
         fs::create_directory_symlink(other, temp / "link-other");
         return temp / "link-other";
       },
       false},
  };
  fs::create_directory(other);
  // Only root can give a folder away. Without root it would belong to the user running the test,
  // so the loop skips the two cases that need another owner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && !c.written && std::string(c.name).find("another") != std::string::npos) continue;
    // The folder is set up only now, just before its use, so a skipped case leaves nothing behind.
    fs::path folder = c.folder();
    tuning = make("app.pelorin.mac.lab", folder);
    requests.clear();
    start();
    EXPECT_EQ(requests.size(), 1u);  // the defaults are applied either way
    fs::path status = folder / LabLiveTuning::kStatusFileName;
    EXPECT_EQ(fs::exists(status), c.written);
    if (c.written) {
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
      EXPECT_EQ(fs::status(status).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    } else {
      // canonical() follows the link, so the checks look at the real folder: nothing was written
      // through the link and its permissions were not tightened.
      EXPECT_TRUE(fs::is_empty(fs::canonical(folder)));
      EXPECT_NE(fs::status(fs::canonical(folder)).permissions(), fs::perms::owner_all);
    }
    tuning->stop();
    queue.waitUntilIdle();
  }
}

TEST_F(LabLiveTuningTest, TimerPollsAtOnceThenEachSecondUntilStopped) {
  fs::create_directory(inputFile);  // "invalidFile" at every poll: one write each
  // The watch is in place before the first poll, so that poll's write is counted too.
  StatusWrites writes(lab);
  tuning = make();
  tuning->start();
  tuning->start();  // twice is once
  queue.waitUntilIdle();
  EXPECT_EQ(writes.take(), 1);
  // The next poll is due exactly 1000 ms after the first: nothing at 999, one write at 1000, then
  // three more in the next three seconds.
  queue.advanceClock(999ms);
  EXPECT_EQ(writes.take(), 0);
  queue.advanceClock(1ms);
  EXPECT_EQ(writes.take(), 1);
  queue.advanceClock(3s);
  EXPECT_EQ(writes.take(), 3);
  tuning->stop();
  queue.waitUntilIdle();
  queue.advanceClock(5s);
  EXPECT_EQ(writes.take(), 0);

  // Started again: the same rhythm from the restart.
  tuning->start();
  queue.waitUntilIdle();
  // Three writes in 2.5 seconds: one at the restart, one after 1 second and one after 2.
  queue.advanceClock(2500ms);
  EXPECT_EQ(writes.take(), 3);

  // Released while running: the timer neither keeps it alive nor fires again.
  std::weak_ptr<LabLiveTuning> weak = tuning;
  tuning.reset();
  // This was the last strong reference, so the object must be gone at once even though its timer
  // was still running.
  EXPECT_TRUE(weak.expired());
  queue.advanceClock(5s);
  EXPECT_EQ(writes.take(), 0);
}

TEST_F(LabLiveTuningTest, OtherBuildsNeverPollNorWrite) {
  // With the folder removed, its absence at the end shows that nothing was created, not even the
  // folder.
  fs::remove(lab);
  for (std::optional<std::string> bundle : {std::optional<std::string>("app.pelorin.mac"),
                                            std::optional<std::string>(), std::optional<std::string>("")}) {
    tuning = make(bundle);
    EXPECT_FALSE(tuning->enabled());
    start();
    queue.advanceClock(3s);
    // A disabled instance does not apply the defaults either, so the callback is never reached.
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(fs::exists(lab));
  }
}

TEST_F(LabLiveTuningTest, CompletionAfterStopIsDroppedAndPollingStaysHeld) {
  // With no answer the fixture keeps the completion, and the apply stays in flight until the test
  // calls it.
  answer = [](const LabTuningSettings&) { return std::nullopt; };
  writeFile(inputFile, input(1));
  start();
  ASSERT_EQ(requests.size(), 1u);
  pollNow();  // an apply is in flight: nothing is read
  queue.advanceClock(3s);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_FALSE(fs::exists(statusFile));

  tuning->stop();
  queue.waitUntilIdle();
  // Joining the thread makes sure the completion has been called before the queue is drained, so a
  // record that is still missing was dropped and not merely late.
  std::thread([&] { pending(appliedAsRequested(requests.back())); }).join();
  queue.waitUntilIdle();
  EXPECT_FALSE(fs::exists(statusFile));

  // Restarted, the dropped completion left it applying: polls return at once.
  writeFile(inputFile, input(2));
  start();
  queue.advanceClock(3s);
  // Revision 2 would be new, yet it is not requested: the instance still waits for the completion
  // that came while it was stopped.
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_FALSE(fs::exists(statusFile));

  // A completion for an instance that is gone does nothing.
  tuning.reset();
  pending(appliedAsRequested(requests.back()));
  queue.waitUntilIdle();
  EXPECT_FALSE(fs::exists(statusFile));
}

TEST_F(LabLiveTuningTest, CompletionFromAnotherThreadIsPublishedOnTheQueue) {
  answer = [](const LabTuningSettings&) { return std::nullopt; };
  writeFile(inputFile, input(4));
  start();
  ASSERT_TRUE(pending);
  LabTuningApplyResult result = appliedAsRequested(requests.back());
  result.phase = "acceptedUnverified";
  std::thread([&] { pending(result); }).join();
  queue.waitUntilIdle();
  EXPECT_EQ(takePhase(), "acceptedUnverified");
  // Polling resumes and revision 4 now counts as applied.
  writeFile(inputFile, input(4, 2'000'000));
  // The timer makes this poll, not a direct call, which shows that the regular rhythm goes on once
  // the completion has arrived.
  queue.advanceClock(1s);
  EXPECT_EQ(takePhase(), "staleRevision");
}

TEST(LabLiveTuningQueue, SharedQueuePollsInRealTime) {
  testing::TempDir temp;
  fs::path lab = temp / "PelorinLab";
  fs::create_directories(lab / LabLiveTuning::kInputFileName);  // a write at every poll
  StatusWrites writes(lab);
  EXPECT_EQ(LabLiveTuning::utilityQueue().label(), "app.pelorin.lab-live-tuning");
  // No queue is passed, so polls run on the shared one. The callback may ignore its completion
  // because a directory in the input's place never leads to an apply.
  auto tuning = LabLiveTuning::make(lab, kDefaults, "app.pelorin.mac.lab",
                                    [](const LabTuningSettings&, LabLiveTuning::Completion) {});
  tuning->start();
  // The first poll at once and at least one more a second later; no upper
  // bound on how long a busy machine takes.
  EXPECT_GE(writes.take(2, 20s), 2);
  tuning->stop();
  // The temporary folder is deleted when the test ends, so work still on the shared queue has to
  // finish first.
  LabLiveTuning::utilityQueue().waitUntilIdle();
}

}  // namespace
}  // namespace pelorin::capture
