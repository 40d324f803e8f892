#include "base/localized.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "support/mac_words.h"
#include "support/tree_paths.h"

namespace pelorin {
namespace {

TEST(LocalizedTest, KeysDoublePercentAndMarkInsertedValues) {
  const std::string pointer =
      "La taille du pointeur sur la télé. Au-delà de 100 %, il se cache après 3 secondes d’immobilité.";
  EXPECT_EQ(localizedText("La taille du pointeur sur la télé. Au-delà de 100 %, il se cache après 3 secondes "
                          "d’immobilité.")
                .key,
            "La taille du pointeur sur la télé. Au-delà de 100 %%, il se cache après 3 secondes d’immobilité.");
  EXPECT_EQ(L("La taille du pointeur sur la télé. Au-delà de 100 %, il se cache après 3 secondes d’immobilité."),
            pointer);

  const auto label = localizedText("Écran ", 2, " · ", 1920, " × ", std::string("1080"));
  EXPECT_EQ(label.key, "Écran %@ · %@ × %@");
  EXPECT_EQ(label.arguments, (std::vector<std::string>{"2", "1920", "1080"}));
  EXPECT_EQ(L(label), "Écran 2 · 1920 × 1080");

  EXPECT_EQ(L("Adresse Chromecast invalide"), "Adresse Chromecast invalide");
  EXPECT_EQ(localizedText("Adresse Chromecast invalide").arguments.size(), 0u);
}

TEST(LocalizedTest, InsertedValuesAreNeverFormatted) {
  const std::string description = "100 %@ %% %d %s";
  EXPECT_EQ(L("Chromecast inaccessible : ", description), "Chromecast inaccessible : 100 %@ %% %d %s");
  EXPECT_EQ(localizedText("Chromecast inaccessible : ", description).key, "Chromecast inaccessible : %@");
  EXPECT_EQ(L("x ", 2.5, " ", 3.0, " ", -7, " ", true), "x 2.5 3.0 -7 true");
}

TEST(LocalizedTest, TranslationsComeFromTheTableAndKeepPlaceholders) {
  setStringsTableForTesting({{"Chromecast inaccessible : %@", "Chromecast unreachable (%@) at 100%%"},
                             {"Deux %@ et %@", "Only %@"},
                             {"Trop", "%@ %@ !"}});
  EXPECT_EQ(L("Chromecast inaccessible : ", std::string("délai")), "Chromecast unreachable (délai) at 100%");
  // A translation that uses fewer values drops the rest; one that asks for
  // more than given keeps its placeholders instead of reading past the end.
  EXPECT_EQ(L("Deux ", 1, " et ", 2), "Only 1");
  EXPECT_EQ(L("Trop"), "%@ %@ !");
  setStringsTableForTesting({});
  EXPECT_EQ(L("Chromecast inaccessible : ", std::string("délai")), "Chromecast inaccessible : délai");
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The Linux wordings are built in: each one replaces its key and keeps the
// key's inserted values and percent signs.
TEST(LocalizedTest, LinuxWordingsReplaceTheirKeysAndKeepPlaceholders) {
  const std::pair<std::string, std::string> entries[] = {
#include "base/localized_linux.inc"
  };
  for (const auto& [key, text] : entries) {
    SCOPED_TRACE(key);
    EXPECT_NE(text, key);
    EXPECT_EQ(count(text, "%@"), count(key, "%@"));
    EXPECT_EQ(count(text, "%%"), count(key, "%%"));
    EXPECT_EQ(L(LocalizedText{key, std::vector<std::string>(count(key, "%@"), "x")}).find("Réglages Système"),
              std::string::npos);
  }
  EXPECT_EQ(L("Dans Réglages Système → Moniteurs, choisis « Recopie de ", std::string("Toile"), " »."),
            "Dans les réglages d’affichage du bureau, choisis « Recopie de Toile ».");
}

// The Linux table's keys cut at each inserted value ("%@"; "%%@" is a
// percent sign and an "@").
std::set<std::string> keyPieces() {
  const std::pair<std::string, std::string> entries[] = {
#include "base/localized_linux.inc"
  };
  std::set<std::string> pieces;
  for (const auto& entry : entries) {
    const std::string& key = entry.first;
    std::string piece;
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key[i] == '%' && i + 1 < key.size() && key[i + 1] == '@') {
        pieces.insert(piece);
        piece.clear();
        ++i;
      } else if (key[i] == '%' && i + 1 < key.size() && key[i + 1] == '%') {
        piece += "%%";
        ++i;
      } else {
        piece += key[i];
      }
    }
    pieces.insert(piece);
  }
  return pieces;
}

// The string literals of a C++ file, adjacent ones joined as the compiler
// joins them, with the line of the first; comments and characters skipped.
std::vector<std::pair<int, std::string>> stringLiterals(const std::string& code) {
  std::vector<std::pair<int, std::string>> found;
  std::optional<std::pair<int, std::string>> open;
  int line = 1;
  std::size_t i = 0;
  auto skipTo = [&](std::size_t end) {
    for (; i < end && i < code.size(); ++i) line += code[i] == '\n';
  };
  while (i < code.size()) {
    const char c = code[i];
    if (code.compare(i, 2, "//") == 0) {
      skipTo(code.find('\n', i));
      continue;
    }
    if (code.compare(i, 2, "/*") == 0) {
      skipTo(code.find("*/", i) + 2);
      continue;
    }
    if (c == '\'') {
      std::size_t end = i + 1;
      while (end < code.size() && code[end] != '\'') end += code[end] == '\\' ? 2 : 1;
      skipTo(end + 1);
      continue;
    }
    if (c == '"') {
      std::string text;
      const int first = line;
      if (i > 0 && code[i - 1] == 'R') {
        const std::size_t paren = code.find('(', i);
        const std::string close = std::string(")").append(code, i + 1, paren - i - 1).append("\"");
        const std::size_t end = code.find(close, paren);
        text = code.substr(paren + 1, end - paren - 1);
        skipTo(end + close.size());
      } else {
        std::size_t end = i + 1;
        while (end < code.size() && code[end] != '"') {
          if (code[end] == '\\' && end + 1 < code.size()) {
            const char escaped = code[end + 1];
            text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
            end += 2;
          } else {
            text += code[end++];
          }
        }
        skipTo(end + 1);
      }
      if (open) {
        open->second += text;
      } else {
        open.emplace(first, text);
      }
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c)) && open) {
      found.push_back(*open);
      open.reset();
    }
    skipTo(i + 1);
  }
  if (open) found.push_back(*open);
  return found;
}

// Every text of the program that names the Mac or macOS has its Linux
// wording in the table (a whole key, or a piece of one between inserted
// values), so L() never shows it as written. Failures, session texts and log
// lines included: the smoke run does not reach them all.
TEST(LocalizedTest, EveryTextOfTheProgramThatNamesTheMacHasItsLinuxWording) {
  // Values that are no text for the user: the statistics member carrying the
  // system's version, and AirPlay model names of computers (kept off the TV list).
  const std::set<std::pair<std::string, std::string>> notShown = {
      {"src/model/opt_in_telemetry.cpp", "macOS"},
      {"src/ui/windows/contact.cpp", "macOS"},  // the same member, read into the mail draft
      {"src/airplay/airplay_receiver.cpp", "Mac"},
      {"src/airplay/airplay_receiver.cpp", "iMac"},
      {"src/airplay/airplay_receiver.cpp", "MacBook"},
      {"src/airplay/airplay_receiver.cpp", "Macmini"},
      {"src/cast/cast_channel.cpp", "Pelorin/macOS"},  // the user agent the TV reads
  };
  const std::set<std::string> pieces = keyPieces();
  const std::filesystem::path root = testing::sourcePath("");
  int checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".cpp" && extension != ".h") continue;
    const std::string file = entry.path().lexically_relative(root).string();
    std::ifstream stream(entry.path());
    std::stringstream code;
    code << stream.rdbuf();
    for (const auto& [line, text] : stringLiterals(code.str())) {
      if (!testing::macWord(text) || notShown.contains({file, text})) continue;
      ++checked;
      std::string key;
      for (char c : text) key += c == '%' ? std::string("%%") : std::string(1, c);
      EXPECT_TRUE(pieces.contains(key)) << file << ":" << line << " shows \"" << text << "\" as written";
    }
  }
  EXPECT_GT(checked, 0) << "no source read";
}

TEST(LocalizedTest, NoLinuxWordingNamesTheMac) {
  const std::pair<std::string, std::string> entries[] = {
#include "base/localized_linux.inc"
  };
  for (const auto& [key, text] : entries) {
    EXPECT_EQ(testing::macWord(text), std::nullopt) << text;
  }
  struct Case {
    const char* text;
    std::optional<std::string> word;
  };
  for (const Case& c : std::vector<Case>{{"Ce Mac", "Mac"},
                                         {"macOS a créé", "macOS"},
                                         {"(il reste sur le Mac)", "Mac"},
                                         {"Ton iMac", "iMac"},
                                         {"machine, Macédoine, MacroMedia, emacs", std::nullopt},
                                         {"Cet ordinateur", std::nullopt}}) {
    EXPECT_EQ(testing::macWord(c.text), c.word) << c.text;
  }
}

}  // namespace
}  // namespace pelorin
