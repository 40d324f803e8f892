/*
 * Checks the settings stores, in memory and on disk. One table of cases is written to both kinds
 * of store and read back through the same helper, so the two must agree on what each typed read
 * gives. The file tests work in temporary folders and open a second store on the same path to see
 * what really reached the disk. They also cover damaged files, symlinks, folders of another owner,
 * and how the default path depends on the environment.
 */
#include "base/defaults.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "base/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelorin::base {
namespace {

namespace fs = std::filesystem;

// Invalid text marks the test as failed but does not stop it; the caller still gets a value back.
Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
  return value;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mask keeps the nine permission bits and drops the file type, so a plain private file
// compares equal to 0600.
unsigned mode(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// What each typed read gives for one stored value.
struct TypedCase {
  const char* name;
  Json::Value value;
  // An empty optional here and below means that the read must give nothing, not a converted value.
  std::optional<bool> boolean;
  std::optional<std::int64_t> integer;
  std::optional<double> number;
  std::optional<std::string> text;
  // Only whether these two reads give something is compared; the content is already covered by the
  // untyped read.
  bool dictionary, array;
};

std::vector<TypedCase> typedCases() {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The two limits show that integers do not pass through a double on the way: double(kMax) rounds
  // up to 9223372036854775808, one more than kMax.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Conversion goes one way only. The integer 42 also reads as the number 42.0, but 2.0 gives no
  // integer and the text "12" gives no number.
  return {
      {"true", true, true, {}, {}, {}, false, false},
      {"false", false, false, {}, {}, {}, false, false},
      {"int", Json::Int64(42), {}, 42, 42.0, {}, false, false},
      {"int-min", Json::Int64(kMin), {}, kMin, double(kMin), {}, false, false},
      {"int-max", Json::Int64(kMax), {}, kMax, double(kMax), {}, false, false},
      {"integral-double", 2.0, {}, {}, 2.0, {}, false, false},
      {"double", 0.1, {}, {}, 0.1, {}, false, false},
      {"text", "Salon – « TV » d’Émile", {}, {}, {}, "Salon – « TV » d’Émile", false, false},
      {"numeric-text", "12", {}, {}, {}, "12", false, false},
      {"dictionary", parsed(R"({"b":{"c":[1,2.5,"x"]},"a":false})"), {}, {}, {}, {}, true, false},
      {"empty-dictionary", Json::Value(Json::objectValue), {}, {}, {}, {}, true, false},
      {"array", parsed(R"([1,"deux",3.0,{"quatre":4}])"), {}, {}, {}, {}, false, true},
  };
}

void expectTyped(const Defaults& store, const TypedCase& c) {
  SCOPED_TRACE(c.name);
  auto stored = store.object(c.name);
  // Leaves this helper before the pointer-like reads below would touch an empty optional; the
  // caller goes on with its next case.
  ASSERT_TRUE(stored);
  // The type is compared by itself so that a 2.0 coming back from the file as an integer 2 is
  // reported as a change of type.
  EXPECT_EQ(stored->type(), c.value.type());
  EXPECT_EQ(*stored, c.value);
  EXPECT_EQ(store.boolean(c.name), c.boolean);
  EXPECT_EQ(store.integer(c.name), c.integer);
  EXPECT_EQ(store.number(c.name), c.number);
  EXPECT_EQ(store.text(c.name), c.text);
  EXPECT_EQ(store.dictionary(c.name).has_value(), c.dictionary);
  EXPECT_EQ(store.array(c.name).has_value(), c.array);
}

TEST(Defaults, TypedReadsInMemory) {
  MemoryDefaults store;
  for (const auto& c : typedCases()) store.set(c.name, c.value);
  for (const auto& c : typedCases()) expectTyped(store, c);
  EXPECT_FALSE(store.object("absent"));
  EXPECT_FALSE(store.boolean("absent"));
  store.remove("text");
  store.set("int", Json::Value());  // null removes
  EXPECT_FALSE(store.object("text"));
  EXPECT_FALSE(store.object("int"));
}

TEST(Defaults, FileKeepsTypesAcrossSaveAndLoadWithPrivatePermissions) {
  testing::TempDir dir;
  // The test creates neither "config" nor "Pelorin", so the store has to make the missing folders
  // itself.
  const fs::path file = dir / "config" / "Pelorin" / "settings.json";
  {
    // The block ends this store before the next one opens, so the reloaded values can only come
    // from the file.
    FileDefaults store(file);
    for (const auto& c : typedCases()) store.set(c.name, c.value);
    store.set("removed", "x");
    store.remove("removed");
  }
  FileDefaults reloaded(file);
  for (const auto& c : typedCases()) expectTyped(reloaded, c);
  EXPECT_FALSE(reloaded.object("removed"));

  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(file.parent_path()), 0700u);
  // Nothing but the file itself is left in its folder.
  std::vector<fs::path> entries(fs::directory_iterator(file.parent_path()), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{file});
}

TEST(Defaults, DamagedFileIsSetAsideAndTheStoreStartsEmpty) {
  // Nesting deeper than the JSON reader's stack limit makes it throw.
  const std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // In order: cut short, empty, valid JSON whose root is an array or a text, text after the
  // object, a key given twice, and nesting too deep. All must end the same way.
  for (const std::string& damaged : std::vector<std::string>{
           "{\"videoQuality\": ", "", "[1, 2]", "\"text\"", "{\"a\":1} trailing", "{\"a\":1,\"a\":2}", deep}) {
    SCOPED_TRACE(damaged);
    testing::TempDir dir;
    const fs::path file = dir / "settings.json";
    std::ofstream(file, std::ios::binary) << damaged;
    testing::LogCapture logs;

    FileDefaults store(file);
    EXPECT_FALSE(store.object("videoQuality"));
    // Several of the texts hold a readable "a" before the damage; nothing of such a partial read
    // may be kept.
    EXPECT_FALSE(store.object("a"));
    EXPECT_FALSE(fs::exists(file));
    // The damaged bytes move unchanged to a neighbouring name, which leaves the original name free
    // for the next save.
    EXPECT_EQ(contents(dir / "settings.json.bad"), damaged);
    EXPECT_TRUE(logs.contains("settings.json.bad"));

    store.set("videoQuality", "auto");
    // The first store is still open here, so set must have written the file by the time it
    // returned.
    EXPECT_EQ(FileDefaults(file).text("videoQuality"), "auto");
  }
}

// The settings folder may sit where others can write: a symlink in its
// place or in the file's is never followed, and a foreign folder is not used.
TEST(Defaults, SymlinksAndForeignFoldersAreNeitherReadNorWritten) {
  testing::TempDir dir;
  const fs::path victim = dir / "victim.json";
  // Valid settings on purpose: if a store followed the link, "victim" would show up as a stored
  // key.
  const std::string mine = "{\"victim\": true}";
  std::ofstream(victim) << mine;
  fs::create_directory(dir / "victims");
  auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // The folder is a symlink: refused (logged), nothing read or written there.
  fs::create_directory_symlink(dir / "victims", dir / "linked");
  {
    // Captures from before the store opens until after the set, because both the refused folder
    // and the unsaved settings must be logged.
    testing::LogCapture log;
    FileDefaults store(dir / "linked" / "settings.json");
    store.set("key", "value");
    EXPECT_TRUE(log.contains("dossier des réglages refusé"));
    EXPECT_TRUE(log.contains("réglages non enregistrés (dossier"));
  }
  EXPECT_TRUE(fs::is_empty(dir / "victims"));

  // The file is a symlink: not read, set aside, and replaced by a file.
  fs::create_directory(dir / "own");
  fs::create_symlink(victim, dir / "own" / "settings.json");
  {
    FileDefaults store(dir / "own" / "settings.json");
    EXPECT_FALSE(store.object("victim"));
    store.set("key", "value");
  }
  EXPECT_EQ(read(victim), mine);
  EXPECT_FALSE(fs::is_symlink(dir / "own" / "settings.json"));
  // The new value is readable through the same path, now an ordinary file, while the link's former
  // target kept its text.
  EXPECT_EQ(FileDefaults(dir / "own" / "settings.json").object("key"), Json::Value("value"));

  // Giving a folder to another user needs root, so this part runs only then.
  if (::geteuid() == 0) {
    fs::create_directory(dir / "other");
    std::ofstream(dir / "other" / "settings.json") << mine;
    ASSERT_EQ(::chown((dir / "other").c_str(), 65534, 65534), 0);
    FileDefaults store(dir / "other" / "settings.json");
    EXPECT_FALSE(store.object("victim"));
    store.set("key", "value");
    // Neither the opening nor the set may change the file in the foreign folder.
    EXPECT_EQ(read(dir / "other" / "settings.json"), mine);
  }
}

TEST(Defaults, DefaultPathFollowsTheConfigFolder) {
  testing::TempDir dir;
  const std::string home = (dir / "home").string();
  struct Case {
    const char* xdg;  // null: unset
    bool lab;
    fs::path expected;
  };
  // An absolute XDG folder is used as it is; a relative one counts as unset, so "relative/conf"
  // falls back to .config under HOME. The lab flag changes only the last folder's name.
  for (const Case& c : std::vector<Case>{
           {nullptr, false, dir / "home/.config/Pelorin/settings.json"},
           {nullptr, true, dir / "home/.config/PelorinLab/settings.json"},
           {"/xdg/conf", false, "/xdg/conf/Pelorin/settings.json"},
           {"relative/conf", true, dir / "home/.config/PelorinLab/settings.json"},
       }) {
    ::setenv("HOME", home.c_str(), 1);
    // The environment belongs to the whole process, so each turn sets or unsets both variables and
    // nothing is left from the turn before.
    if (c.xdg) {
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
      ::setenv("XDG_CACHE_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
      ::unsetenv("XDG_CACHE_HOME");
    }
    EXPECT_EQ(FileDefaults::defaultPath(c.lab), c.expected);
    // The cache folder follows the same rules under its own variable.
    fs::path cache = c.expected.parent_path().parent_path();
    // Going up twice from home/.config/Pelorin/settings.json gives home/.config, which becomes
    // home/.cache. From /xdg/conf/Pelorin/settings.json it gives /xdg/conf, kept as is because
    // both variables hold that value.
    if (cache.filename() == ".config") cache = cache.parent_path() / ".cache";
    EXPECT_EQ(cacheFolder(c.lab), cache / (c.lab ? "PelorinLab" : "Pelorin"));
  }
}

}  // namespace
}  // namespace pelorin::base
