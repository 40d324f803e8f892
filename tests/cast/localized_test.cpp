/*
 * Turns French source text into a lookup key with separate arguments, then back into the text
 * shown. localizedText builds the key, with %@ for each inserted value and %% for a literal
 * percent sign; L finds a wording for that key and puts the arguments in. The strings table
 * outlives a single call, so the test that replaces it empties it again before it checks the
 * untranslated text.
 */
#include "cast/localized.h"

#include <gtest/gtest.h>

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

  // String literals become part of the key, while numbers and std::string values become arguments.
  // That is why "1080" is wrapped: as a bare literal it would be key text, and the key would
  // change with the value.
  const auto label = localizedText("Écran ", 2, " · ", 1920, " × ", std::string("1080"));
  EXPECT_EQ(label.key, "Écran %@ · %@ × %@");
  EXPECT_EQ(label.arguments, (std::vector<std::string>{"2", "1920", "1080"}));
  EXPECT_EQ(L(label), "Écran 2 · 1920 × 1080");

  EXPECT_EQ(L("Adresse Chromecast invalide"), "Adresse Chromecast invalide");
  EXPECT_EQ(localizedText("Adresse Chromecast invalide").arguments.size(), 0u);
}

// Inserted text is copied as it is: the %@ and %% inside the description are neither filled nor
// folded, because only the key's own marks are interpreted.
TEST(LocalizedTest, InsertedValuesAreNeverFormatted) {
  const std::string description = "100 %@ %% %d %s";
  EXPECT_EQ(L("Chromecast inaccessible : ", description), "Chromecast inaccessible : 100 %@ %% %d %s");
  EXPECT_EQ(localizedText("Chromecast inaccessible : ", description).key, "Chromecast inaccessible : %@");
  // A whole double keeps its decimal, so 3.0 shows as "3.0" and not "3", and a bool is written as
  // a word.
  EXPECT_EQ(L("x ", 2.5, " ", 3.0, " ", -7, " ", true), "x 2.5 3.0 -7 true");
}

TEST(LocalizedTest, TranslationsComeFromTheTableAndKeepPlaceholders) {
  // Table entries are found by the built key, with %@ in place of the values, so one entry serves
  // every value.
  setStringsTableForTesting({{"Chromecast inaccessible : %@", "Chromecast unreachable (%@) at 100%%"},
                             {"Deux %@ et %@", "Only %@"},
                             {"Trop", "%@ %@ !"}});
  EXPECT_EQ(L("Chromecast inaccessible : ", std::string("délai")), "Chromecast unreachable (délai) at 100%");
  // A translation that uses fewer values drops the rest; one that asks for
  // more than given keeps its placeholders instead of reading past the end.
  EXPECT_EQ(L("Deux ", 1, " et ", 2), "Only 1");
  EXPECT_EQ(L("Trop"), "%@ %@ !");
  // An empty table brings the French wording back; without this step the entries above would stay
  // in place for later lookups.
  setStringsTableForTesting({});
  EXPECT_EQ(L("Chromecast inaccessible : ", std::string("délai")), "Chromecast inaccessible : délai");
}

// Counts matches that don't overlap, since the search resumes after each one: "%%%%" holds two
// "%%". The searched text must not be empty, or the position would never advance and the loop
// would not end.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The Linux wordings are built in: each one replaces its key and keeps the
// key's inserted values and percent signs.
TEST(LocalizedTest, LinuxWordingsReplaceTheirKeysAndKeepPlaceholders) {
  const std::pair<std::string, std::string> entries[] = {
#include "cast/localized_linux.inc"
  };
  for (const auto& [key, text] : entries) {
    SCOPED_TRACE(key);
    EXPECT_NE(text, key);
    EXPECT_EQ(count(text, "%@"), count(key, "%@"));
    EXPECT_EQ(count(text, "%%"), count(key, "%%"));
    // One "x" per placeholder gives L as many arguments as the key asks for. The final text must
    // not name the macOS settings application.
    EXPECT_EQ(L(LocalizedText{key, std::vector<std::string>(count(key, "%@"), "x")}).find("Réglages Système"),
              std::string::npos);
  }
  EXPECT_EQ(L("Dans Réglages Système → Moniteurs, choisis « Recopie de ", std::string("Toile"), " »."),
            "Dans les réglages d’affichage du bureau, choisis « Recopie de Toile ».");
}

}  // namespace
}  // namespace pelorin
