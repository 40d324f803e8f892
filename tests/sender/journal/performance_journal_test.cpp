/*
 * Drives PerformanceJournal against temporary folders and reads back the JSON lines it leaves
 * there. A test sets the folder, calls beginSession, passes sample texts to record, and calls
 * settle before it looks at a file, because the work runs on a queue that the journals share. The
 * accepted frame count serves as a label that tells which samples arrived, and in which file.
 * LogCapture shows that skipped samples and unusable folders stay silent.
 */
#include "sender/performance_journal.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sender/native/telemetry_record.h"
#include "sender/sender_telemetry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Clocks the test sets by hand; read on the caller's thread only.
struct TestClocks {
  std::chrono::system_clock::time_point wall{};
  base::Duration uptime{};

  // Both lambdas hold a pointer to this object, so it must stay at its address and outlive the
  // journal that got them. A change to wall or uptime is seen at the next reading.
  PerformanceJournal::Clocks clocks() {
    return {[this] { return wall; }, [this] { return uptime; }};
  }
};

const char* const requiredKeys[] = {
    "acceptedFrames",        "queueDrops",           "congestionDrops",       "dependencyDrops",
    "payloadDrops",          "keyframeRequests",     "retransmittedPackets",  "udpSendErrors",
    "inFlightFrames",        "inFlightMilliseconds", "peakInFlightMilliseconds", "maxInFlightMilliseconds",
    "roundTripMilliseconds", "sendQueueMilliseconds", "estimatedBandwidthBitsPerSecond",
    "acceptedFramesPerSecond", "acceptedBitsPerSecond"};

// Makes a line long: 22 extra keys with nine-digit values push it past a limit of two short lines.
// They have to be keys the journal knows, since unknown ones are dropped before writing and would
// add no length.
const char* const someOptionalKeys[] = {
    "acceptedKeyFrames", "encodingAdmissionEnabled", "encodingAdmissionDeferrals", "acceptedKeyBytes",
    "acceptedDeltaBytes", "peakAcceptedKeyFrameBytes", "peakAcceptedDeltaFrameBytes",
    "targetPlayoutDelayMilliseconds", "receiverVideoPlayoutDelayMilliseconds", "negotiatedFrameRate",
    "audioActive", "audioFrames", "audioDrops", "audioInFlightBudgetMilliseconds",
    "offeredPlayoutDelayMilliseconds", "referenceLeadMilliseconds", "extraDelayTargetMilliseconds",
    "audioSkippedForDelay", "soundCatchUps", "soundRestarts", "receiverEventLogStreams", "receiverFrameEvents"};

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  // An empty indentation puts the whole value on one line without extra spaces, so the size tests
  // can count exact bytes.
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// A sample as the native sender writes it: the required keys, every one 0
// but "acceptedFrames", and optionally more integer keys.
Json::Value sample(std::int64_t acceptedFrames, bool withOptionalKeys = false) {
  Json::Value record(Json::objectValue);
  for (const char* key : requiredKeys) record[key] = 0;
  record["acceptedFrames"] = Json::Int64(acceptedFrames);
  if (withOptionalKeys) {
    for (const char* key : someOptionalKeys) record[key] = 123456789;
  }
  return record;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every line of a journal file, parsed; each must end with a line feed.
std::vector<Json::Value> readLines(const fs::path& file) {
  std::string bytes = readFile(file);
  std::vector<Json::Value> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated last line in " << file;
    // EXPECT_NE does not leave the function. Without this break, end + 1 would wrap round to 0 and
    // the loop would start again at the first line forever.
    if (end == std::string::npos) break;
    Json::Value line;
    std::istringstream text(bytes.substr(start, end - start));
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &line, &errors)) << errors;
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::int64_t> acceptedFramesOf(const fs::path& file) {
  std::vector<std::int64_t> frames;
  for (const Json::Value& line : readLines(file)) frames.push_back(line["metrics"]["acceptedFrames"].asInt64());
  return frames;
}

unsigned permissions(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Keeps the set-id and sticky bits beside the nine access bits, so a stray one makes the
  // comparison with 0600 or 0700 fail.
  return info.st_mode & 07777;
}

// The queue belongs to the class and not to one journal, so this also waits for work left by a
// journal that is already destroyed. Reading a file without it would race with the writes.
void settle() { PerformanceJournal::queue().waitUntilIdle(); }

TEST(PerformanceJournal, TwoSessionsInARowKeepThePreviousSessionBesideTheCurrentOne) {
  testing::TempDir temp;
  const fs::path folder = temp / "caches" / "Pelorin";
  TestClocks clocks;
  // The timestamp must still read 10:17:16, so the 900 ms are cut off and not rounded up.
  clocks.wall = std::chrono::system_clock::from_time_t(1797416236) + 900ms;  // 2026-12-16 10:17:16.9 UTC
  clocks.uptime = 100s;
  {
    PerformanceJournal first(false, clocks.clocks());
    first.directoryOverride = folder;
    first.beginSession(true);
    // Elapsed time is the uptime since beginSession: 101.5 s - 100 s = 1.5 s here, and 2.5 s for
    // the next sample. The wall clock stands still, so it cannot be the source.
    clocks.uptime = 101500ms;
    Json::Value withExtras = sample(1);
    withExtras["notAField"] = "ignored";
    withExtras["targetPlayoutDelayMilliseconds"] = Json::nullValue;
    withExtras["negotiatedFrameRate"] = 30;
    first.record(compact(withExtras));
    clocks.uptime = 102500ms;
    first.record(compact(sample(2)));
    // The journal goes away at once; its queued work still runs.
  }
  settle();

  std::vector<Json::Value> lines = readLines(folder / "performance.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["timestamp"], "2026-12-16T10:17:16Z");
  EXPECT_DOUBLE_EQ(lines[0]["elapsedSeconds"].asDouble(), 1.5);
  EXPECT_DOUBLE_EQ(lines[1]["elapsedSeconds"].asDouble(), 2.5);
  // The metrics are the sample as the application reads it: unknown keys and
  // nulls left out, known optional keys kept.
  const Json::Value& metrics = lines[0]["metrics"];
  // The 17 required keys plus negotiatedFrameRate make 18; the exact size also catches a key that
  // slipped through under another name.
  EXPECT_EQ(metrics.size(), std::size(requiredKeys) + 1);
  for (const char* key : requiredKeys) EXPECT_TRUE(metrics.isMember(key)) << key;
  EXPECT_EQ(metrics["negotiatedFrameRate"], 30);
  EXPECT_FALSE(metrics.isMember("notAField"));
  EXPECT_FALSE(metrics.isMember("targetPlayoutDelayMilliseconds"));
  EXPECT_EQ(permissions(folder / "performance.jsonl"), 0600u);
  EXPECT_EQ(permissions(folder), 0700u);
  // The folder above did not exist either, so the journal made both levels, and both must be
  // closed to other users.
  EXPECT_EQ(permissions(temp / "caches"), 0700u);

  PerformanceJournal second(false, clocks.clocks());
  second.directoryOverride = folder;
  clocks.uptime = 500s;
  // Moves the first session's file to the previous name and starts an empty one. Elapsed time also
  // starts afresh at 500 s, which gives 0.25 s for the sample at 500.25 s.
  second.beginSession(true);
  clocks.uptime = 500250ms;
  second.record(compact(sample(7)));
  settle();

  EXPECT_EQ(acceptedFramesOf(folder / "performance.previous.jsonl"), (std::vector<std::int64_t>{1, 2}));
  lines = readLines(folder / "performance.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["metrics"]["acceptedFrames"], 7);
  EXPECT_DOUBLE_EQ(lines[0]["elapsedSeconds"].asDouble(), 0.25);
}

TEST(PerformanceJournal, SwitchedOffCreatesNothingAndLeavesEarlierFilesAlone) {
  testing::TempDir temp;
  const fs::path folder = temp / "Pelorin";
  fs::create_directory(folder);
  // These marker texts would show a rewrite or a rotation. Each temporary stream closes at the end
  // of its statement, so the bytes are in the file before a journal runs.
  std::ofstream(folder / "performance.jsonl") << "current\n";
  std::ofstream(folder / "performance.previous.jsonl") << "previous\n";

  PerformanceJournal off(false);
  off.directoryOverride = folder;
  off.beginSession(false);
  off.record(compact(sample(1)));
  PerformanceJournal missing(false);
  missing.directoryOverride = temp / "never";
  missing.beginSession(false);
  missing.record(compact(sample(1)));
  settle();

  EXPECT_EQ(readFile(folder / "performance.jsonl"), "current\n");
  EXPECT_EQ(readFile(folder / "performance.previous.jsonl"), "previous\n");
  EXPECT_FALSE(fs::exists(temp / "never"));
}

TEST(PerformanceJournal, SamplesItCannotReadAreSkippedAndTheJournalStaysOn) {
  // Pads a sample with an unknown key to exactly `size` bytes.
  auto padded = [](std::size_t size) {
    Json::Value record = sample(1);
    record["padding"] = "";
    std::string text = compact(record);
    // The text with an empty value is measured first, then the gap is filled. Each x takes one
    // byte in JSON, so a base of 400 bytes would get 15984 of them to reach 16384.
    record["padding"] = std::string(size - text.size(), 'x');
    text = compact(record);
    EXPECT_EQ(text.size(), size);
    return text;
  };
  Json::Value noRoundTrip = sample(1);
  noRoundTrip.removeMember("roundTripMilliseconds");
  Json::Value fractionalCount = sample(1);
  fractionalCount["acceptedFrames"] = 1.5;
  struct Case {
    const char* name;
    std::string text;
    bool written;
  };
  // A text of 16384 bytes is the longest accepted. The 16385 case has valid content, so its length
  // alone rejects it.
  const Case cases[] = {
      {"16384 bytes", padded(16384), true},
      {"16385 bytes", padded(16385), false},
      {"a required key missing", compact(noRoundTrip), false},
      {"a count that is not whole", compact(fractionalCount), false},
      {"not JSON", "{\"acceptedFrames\": 1,", false},
      {"not an object", "[1, 2]", false},
  };
  testing::LogCapture log;
  for (const Case& c : cases) {
    testing::TempDir temp;
    PerformanceJournal journal(false);
    journal.directoryOverride = temp.path();
    journal.beginSession(true);
    journal.record(c.text);
    // Tells a skipped sample from a journal that switched itself off: label 2 must arrive in every
    // case.
    journal.record(compact(sample(2)));
    settle();
    const std::vector<std::int64_t> expected =
        c.written ? std::vector<std::int64_t>{1, 2} : std::vector<std::int64_t>{2};
    EXPECT_EQ(acceptedFramesOf(temp / "performance.jsonl"), expected) << c.name;
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(PerformanceJournal, FullFileRotatesAndOverlongLinesAreSkipped) {
  TestClocks clocks;
  // The clocks stand still and the labels are single digits, so the short lines all have the same
  // length and the measured size holds for the second journal too.
  clocks.uptime = 10s;
  // Lengths of a short and of a long line, measured on a journal of its own.
  std::size_t shortLine = 0, longLine = 0;
  {
    testing::TempDir temp;
    PerformanceJournal journal(false, clocks.clocks());
    journal.directoryOverride = temp.path();
    journal.beginSession(true);
    journal.record(compact(sample(1)));
    settle();
    shortLine = readFile(temp / "performance.jsonl").size();
    journal.record(compact(sample(1, true)));
    settle();
    longLine = readFile(temp / "performance.jsonl").size() - shortLine;
  }
  // Two short lines fit and a third does not. With short lines of 500 bytes the limit would be
  // 1010: samples 1 and 2 take 1000, sample 4 would reach 1500 and rotates, 5 fits, and 6 rotates
  // again, which discards 1 and 2.
  const std::int64_t limit = 2 * static_cast<std::int64_t>(shortLine) + 10;
  ASSERT_GT(static_cast<std::int64_t>(longLine), limit);

  testing::TempDir temp;
  PerformanceJournal journal(false, clocks.clocks());
  journal.directoryOverride = temp.path();
  journal.maximumFileSize = limit;
  journal.beginSession(true);
  journal.record(compact(sample(1)));
  journal.record(compact(sample(2)));
  journal.record(compact(sample(3, true)));  // longer than a whole file: skipped
  journal.record(compact(sample(4)));        // would pass the limit: rotates first
  journal.record(compact(sample(5)));
  journal.record(compact(sample(6)));  // rotates again, replacing the previous file
  settle();

  EXPECT_EQ(acceptedFramesOf(temp / "performance.previous.jsonl"), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(acceptedFramesOf(temp / "performance.jsonl"), (std::vector<std::int64_t>{6}));
  EXPECT_EQ(permissions(temp / "performance.jsonl"), 0600u);
}

TEST(PerformanceJournal, SessionStartDropsAnOversizedLeftoverInsteadOfKeepingIt) {
  struct Case {
    std::int64_t leftoverBytes;
    bool keptAsPrevious;
  };
  // A leftover exactly at the limit still becomes the previous file; with one byte more it is
  // dropped. The older previous file goes in both cases.
  for (const Case c : {Case{1000, true}, Case{1001, false}}) {
    testing::TempDir temp;
    std::ofstream(temp / "performance.jsonl") << std::string(static_cast<std::size_t>(c.leftoverBytes), 'a');
    std::ofstream(temp / "performance.previous.jsonl") << "older\n";
    PerformanceJournal journal(false);
    journal.directoryOverride = temp.path();
    journal.maximumFileSize = 1000;
    journal.beginSession(true);
    settle();
    // The file exists with no bytes before the first record, as beginSession itself leads to its
    // creation.
    EXPECT_EQ(fs::file_size(temp / "performance.jsonl"), 0u);
    if (c.keptAsPrevious) {
      EXPECT_EQ(fs::file_size(temp / "performance.previous.jsonl"), 1000u);
    } else {
      EXPECT_FALSE(fs::exists(temp / "performance.previous.jsonl"));
    }
  }
}

TEST(PerformanceJournal, FileDeletedDuringTheSessionSwitchesItOffUntilTheNextSession) {
  testing::TempDir temp;
  testing::LogCapture log;
  PerformanceJournal journal(false);
  journal.directoryOverride = temp.path();
  journal.beginSession(true);
  journal.record(compact(sample(1)));
  settle();
  fs::remove(temp / "performance.jsonl");
  journal.record(compact(sample(2)));
  settle();
  EXPECT_FALSE(fs::exists(temp / "performance.jsonl"));  // never created outside a rotation
  // Putting an empty file back shows that the journal stays off: sample 3 would land in it if the
  // journal tried the path again for each line.
  std::ofstream(temp / "performance.jsonl") << "";
  journal.record(compact(sample(3)));
  settle();
  EXPECT_EQ(readFile(temp / "performance.jsonl"), "");
  EXPECT_TRUE(log.lines().empty());  // switched off without a word

  PerformanceJournal next(false);
  next.directoryOverride = temp.path();
  next.beginSession(true);
  next.record(compact(sample(4)));
  settle();
  EXPECT_EQ(acceptedFramesOf(temp / "performance.jsonl"), (std::vector<std::int64_t>{4}));
}

TEST(PerformanceJournal, UnusableFolderNeverBreaksTheSessionAndIsNotLogged) {
  testing::TempDir temp;
  std::ofstream(temp / "file") << "not a folder";
  fs::create_directory(temp / "read-only");
  // Read and execute stay, so the later exists check can look inside the folder, while creating an
  // entry is refused to an ordinary user.
  fs::permissions(temp / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* name;
    fs::path folder;
  };
  std::vector<Case> cases = {
      {"below a plain file", temp / "file" / "Pelorin"},
      {"on a file system that takes no folders", "/proc/pelorin-journal/Pelorin"},
  };
  // Permissions hold nobody back who runs as root.
  if (::geteuid() != 0) cases.push_back({"in a read-only folder", temp / "read-only" / "Pelorin"});
  for (const Case& c : cases) {
    testing::LogCapture log;
    PerformanceJournal journal(false);
    journal.directoryOverride = c.folder;
    journal.beginSession(true);
    for (int i = 0; i < 3; ++i) journal.record(compact(sample(i)));
    settle();
    EXPECT_TRUE(log.lines().empty()) << c.name;
    EXPECT_FALSE(fs::exists(c.folder)) << c.name;
  }
}

// A cache folder others can write into: a symlink planted in the journal's
// place, or a folder that is not the user's, never receives a line.
TEST(PerformanceJournal, PlantedSymlinksAndForeignFoldersAreNeverWrittenThrough) {
  testing::TempDir temp;
  const fs::path victim = temp / "victim.txt";
  std::ofstream(victim) << "mine\n";
  fs::create_directory(temp / "victims-folder");
  struct Case {
    const char* name;
    // Called in the loop after the root check, so an ordinary user never attempts the chown. It
    // must run before the journal gets the path, since the links and folders do not exist until
    // then.
    std::function<fs::path()> folder;  // the journal's folder, prepared
    bool on;                           // the journal runs, in a folder of its own
  };
  const std::vector<Case> cases = {
      {"folder is a symlink",
       [&] {
         fs::create_directory_symlink(temp / "victims-folder", temp / "linked");
         return temp / "linked";
       },
       false},
      {"current file is a symlink",
       [&] {
         fs::create_directory(temp / "current");
         // The link has the name the journal writes to. Afterwards a regular file must stand under
         // that name with samples 0 to 2, and the victim's text must be unchanged.
         fs::create_symlink(victim, temp / "current" / PerformanceJournal::fileName);
         return temp / "current";
       },
       true},
      {"previous file is a symlink",
       [&] {
         fs::create_directory(temp / "previous");
         // Here only the previous name is a link, so the journal has to run normally and still
         // leave the link's target alone.
         fs::create_symlink(victim, temp / "previous" / PerformanceJournal::previousFileName);
         return temp / "previous";
       },
       true},
      {"another user's folder",
       [&] {
         fs::create_directory(temp / "other");
         // Changing the owner takes root; the id 65534 only has to differ from the user who runs
         // the test.
         EXPECT_EQ(::chown((temp / "other").c_str(), 65534, 65534), 0);
         return temp / "other";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's folder" && ::geteuid() != 0) continue;
    const fs::path folder = c.folder();
    testing::LogCapture log;
    PerformanceJournal journal(false);
    journal.directoryOverride = folder;
    journal.beginSession(true);
    for (int i = 0; i < 3; ++i) journal.record(compact(sample(i)));
    settle();
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine\n");
    EXPECT_TRUE(fs::is_empty(temp / "victims-folder"));
    EXPECT_TRUE(log.lines().empty());
    if (c.on) {
      EXPECT_EQ(acceptedFramesOf(folder / PerformanceJournal::fileName), (std::vector<std::int64_t>{0, 1, 2}));
      EXPECT_FALSE(fs::is_symlink(folder / PerformanceJournal::fileName));
    }
  }
}

TEST(PerformanceJournal, LivesInTheCachesFolderOfItsBuildAndCreatesIt) {
  testing::TempDir temp;
  const fs::path caches = temp / "missing" / "cache";
  const char* saved = std::getenv("XDG_CACHE_HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string savedValue = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", caches.c_str(), 1);
  for (bool lab : {false, true}) {
    PerformanceJournal journal(lab);
    // directoryOverride stays unset here, so the folder comes from XDG_CACHE_HOME and the lab
    // flag: false leads to Pelorin, true to PelorinLab.
    journal.beginSession(true);
    journal.record(compact(sample(lab ? 2 : 1)));
    // Settling inside the loop keeps queued work from running after the variable has been
    // restored.
    settle();
  }
  // Unset and empty are different states, so the variable is removed again if it was not there
  // before.
  if (saved) {
    ::setenv("XDG_CACHE_HOME", savedValue.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  EXPECT_EQ(acceptedFramesOf(caches / "Pelorin" / "performance.jsonl"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(acceptedFramesOf(caches / "PelorinLab" / "performance.jsonl"), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(permissions(caches / "Pelorin"), 0700u);
}

TEST(PerformanceJournal, KeepsEveryMemberTheNativeSessionWrites) {
  // A record with every conditional member, as the session writes it.
  pelo::TelemetryFigures f;
  f.elapsed = std::chrono::seconds(1);
  f.audio_sender = true;
  f.audio_unacknowledged = std::chrono::milliseconds(40);
  f.receiver_video_playout_delay_ms = 180;
  f.receiver_audio_playout_delay_ms = 190;
  f.max_burst_bits_per_second = 40000000;
  f.encoder_low_latency = false;
  f.anchor = pelo::TelemetryFigures::Anchor{false, std::chrono::milliseconds(3), true};
  f.video_enqueue_age = f.key_frame_enqueue_age = f.audio_enqueue_age = pelo::AgeWindowFigures{1, 2, 3};
  f.capture_delivery_p50_ms = f.capture_delivery_p95_ms = f.encoder_p50_ms = f.encoder_p95_ms = 4;
  f.capture_frame_rate_cap = 30;
  pelo::ReceiverEventFigures events;
  events.audio_playout = events.video_playout = {1, 20000, 20000, 20000};
  f.receiver_events = events;
  f.receiver_limits = pelo::ReceiverLimitFigures{1920, 1080, 30, 8000000, 1920, 1080};
  const std::string text = *pelo::TelemetryRecordText(f);
  // Decoding first separates two ways to fail: a text the application cannot read stops here,
  // while a member lost on the way to the file shows up in the count at the end.
  ASSERT_TRUE(SenderTelemetry::decode(text)) << text;

  testing::TempDir temp;
  PerformanceJournal journal(false);
  journal.directoryOverride = temp.path();
  journal.beginSession(true);
  journal.record(text);
  settle();
  std::vector<Json::Value> lines = readLines(temp / "performance.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  // Only the number of members is compared, so a member added to the written record changes this
  // figure.
  EXPECT_EQ(lines[0]["metrics"].size(), 81u);
}

}  // namespace
}  // namespace pelorin
