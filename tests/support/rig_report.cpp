/*
 * Gathers what is known about a rig that failed to start and prints it to standard error. rigNote
 * adds the rig's own steps to rig.log while it runs; reportRigFailure later picks that file up
 * with the folder's other logs, after the thread states read from /proc and, for the process the
 * rig waited on, gdb's stacks. Files and folders that cannot be read add little or nothing, and
 * the report goes on without them.
 */
#include "support/rig_report.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/process.h"

namespace pelorin::testing {
namespace {

namespace fs = std::filesystem;

// Enough for every line a desktop writes while it starts, with its debug
// topics; a longer log keeps its beginning and its end.
constexpr std::size_t kLogShown = 256 * 1024;

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the first quarter and the last three quarters of the limit, as the end of a log tells more
// about a failure. For 300,000 bytes that is 65,536 from the start and 196,608 from the end, with
// 37,856 reported as left out.
std::string shortened(const std::string& text) {
  if (text.size() <= kLogShown) return text;
  return text.substr(0, kLogShown / 4) + "\n[… " + std::to_string(text.size() - kLogShown) + " bytes left out …]\n" +
         text.substr(text.size() - kLogShown * 3 / 4);
}

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Each thread of `pid`: its name, state and where the kernel holds it.
std::string threads(pid_t pid) {
  std::string text;
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::string state;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The line reads "State:", a tab and then the value, so 7 skips the tab as well.
      if (line.starts_with("State:")) state = line.substr(7);
    }
    text += "  thread " + task.path().filename().string() + " " + firstLine(task.path() / "comm") + " [" + state +
            "] waits in " + firstLine(task.path() / "wchan") + "\n";
    // The kernel lets only privileged users read this file; for others it comes back empty and is
    // left out.
    const std::string stack = readAll(task.path() / "stack");
    if (!stack.empty()) text += stack;
  }
  return text;
}

// Unset, empty and "0" mean no; any other value means yes.
bool keepAsked() {
  const char* keep = std::getenv("PELORIN_KEEP_DESKTOP");
  return keep && *keep && std::string(keep) != "0";
}

// A copy of `folder` (its files: sockets and pipes are left) in /tmp,
// outside the fence's temporary folder, which goes with the test.
std::string keepCopy(const fs::path& folder) {
  std::string pattern = "/tmp/pelorin-kept-" + folder.filename().string() + "-XXXXXX";
  // mkdtemp replaces the X's in place, so the string holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) return "(no copy: mkdtemp failed)";
  const fs::path copy = pattern;
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(folder, error); !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    const fs::path target = copy / fs::relative(entry->path(), folder, error);
    if (entry->is_directory(error)) {
      fs::create_directories(target, error);
    } else if (entry->is_regular_file(error)) {
      fs::copy_file(entry->path(), target, error);
    }
    // Clearing here keeps one file that cannot be copied from ending the loop: the condition then
    // sees just the errors of moving on to the next entry.
    error.clear();
  }
  return copy.string();
}

}  // namespace

// Opens and closes the file for each line, so a note is on disk even if the test dies right after
// it.
void rigNote(const fs::path& folder, const std::string& line) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, int(millis));
  std::ofstream(folder / "rig.log", std::ios::app) << stamp << " " << line << "\n";
}

void reportRigFailure(const std::string& rig, const std::string& why, const TempDir& folder,
                      const std::vector<std::pair<std::string, pid_t>>& processes, const std::string& stuck) {
  std::ostringstream report;
  report << "==== " << rig << " did not come up: " << why << "\n";
  const bool gdb = runProcess({"sh", "-c", "command -v gdb"}).exitCode == 0;
  for (const auto& [name, pid] : processes) {
    report << "---- " << name << " (" << pid << "), still running:\n" << threads(pid);
    if (gdb && name == stuck) {
      // The time limit keeps a gdb that hangs from hanging the test. Only thread headings and
      // frame lines are kept from its output.
      const auto stacks = runProcess({"timeout", "60", "gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex",
                                      "set pagination off", "-ex", "thread apply all bt"});
      std::istringstream lines(stacks.output);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#") || line.starts_with("Thread ")) report << "  " << line << "\n";
      }
    }
  }
  std::vector<fs::path> logs;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder.path(), error)) {
    if (entry.path().extension() == ".log") logs.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes reports comparable from run to run.
  std::sort(logs.begin(), logs.end());
  for (const auto& log : logs) report << "---- " << log.filename().string() << ":\n" << shortened(readAll(log)) << "\n";
  if (keepAsked()) {
    report << "==== its folder is kept: " << keepCopy(folder.path()) << "\n";
  } else {
    report << "==== (PELORIN_KEEP_DESKTOP=1 keeps its folder)\n";
  }
  std::fputs(report.str().c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace pelorin::testing
