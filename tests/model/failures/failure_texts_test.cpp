// Failure texts: the sender's texts rewritten, categories, cleaning.
#include <gtest/gtest.h>
#include <regex.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/localized.h"
#include "model/failure_category.h"
#include "model/failure_text.h"
#include "model/native_message.h"
#include "sender/native/native_sender.h"

namespace pelorin {
namespace {

// Shared by the rewrite test and the cleaning test: the function under test gets text and must
// return exactly expected.
struct Rewrite {
  std::string text;
  std::string expected;
};

TEST(NativeMessage, RewritesTheSizePartAndTheAdvice) {
  // A match needs a non-empty head on one line, digits in all three places, the "×" and "à" signs,
  // the closing period and at most one advice sentence in its exact wording. A miss in any of
  // these returns the input unchanged, line breaks included. On a match "à" becomes a comma and a
  // single final line break is dropped.
  const std::vector<Rewrite> cases = {
      {"La TV refuse ce format (1920 × 1080 à 60 i/s). Essayez le réglage 720p.",
       "La TV refuse ce format (1920 × 1080, 60 i/s). Essaie le réglage 720p."},
      {"La TV refuse ce format (1280 × 720 à 30 i/s).", "La TV refuse ce format (1280 × 720, 30 i/s)."},
      // The head is as long as it can be: an earlier size part stays in it.
      {"A (1 × 2 à 3 i/s). B (40 × 50 à 6 i/s).", "A (1 × 2 à 3 i/s). B (40 × 50, 6 i/s)."},
      {"a (1 × 2 à 3 i/s). Essayez le réglage 720p. Essayez le réglage 720p.",
       "a (1 × 2 à 3 i/s). Essayez le réglage 720p. Essayez le réglage 720p."},
      // The end of the text may be one line break.
      {"a (1 × 2 à 3 i/s).\n", "a (1 × 2, 3 i/s)."},
      {"a (1 × 2 à 3 i/s).\r\n", "a (1 × 2, 3 i/s)."},
      {"a (1 × 2 à 3 i/s).\n\n", "a (1 × 2 à 3 i/s).\n\n"},
      // Texts that do not match are left whole.
      {"Connexion perdue", "Connexion perdue"},
      {" (1 × 2 à 3 i/s).", " (1 × 2 à 3 i/s)."},
      {"a\nb (1 × 2 à 3 i/s).", "a\nb (1 × 2 à 3 i/s)."},
      {"a ( × 2 à 3 i/s).", "a ( × 2 à 3 i/s)."},
      {"a (1 x 2 à 3 i/s).", "a (1 x 2 à 3 i/s)."},
      {"a (1 × 2 a 3 i/s).", "a (1 × 2 a 3 i/s)."},
      {"a (1 × 2 à 3 i/s)", "a (1 × 2 à 3 i/s)"},
      {"a (1 × 2 à 3 i/s). Essaie le réglage 720p.", "a (1 × 2 à 3 i/s). Essaie le réglage 720p."},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(nativeMessage(text), expected) << text;
}

TEST(NativeMessage, LooksTheHeadAndTheWholeTextUp) {
  // The head, the size part and the advice are three separate keys. The size key holds three "%@",
  // which take the two dimensions and the rate in the order they stand in the text.
  setStringsTableForTesting({{"Refus", "Refused"},
                             {"(%@ × %@, %@ i/s).", "(%@x%@ @ %@ fps)."},
                             {"Essaie le réglage 720p.", "Try 720p."},
                             {"Refus 100%%", "Refused 100%%"}});  // keys double their "%"
  EXPECT_EQ(nativeMessage("Refus (1920 × 1080 à 60 i/s). Essayez le réglage 720p."),
            "Refused (1920x1080 @ 60 fps). Try 720p.");
  EXPECT_EQ(nativeMessage("Refus"), "Refused");
  // Without a size part the whole text is the key: "Refus 100%" is looked up as "Refus 100%%", and
  // the doubled sign of the value comes out single again.
  EXPECT_EQ(nativeMessage("Refus 100%"), "Refused 100%");
  // An unknown head keeps its "%" signs and placeholders as they are.
  EXPECT_EQ(nativeMessage("50% %@ (1 × 2 à 3 i/s)."), "50% %@ (1x2 @ 3 fps).");
  // The table outlives this test, and the next one expects the French wording, so it has to be
  // emptied here.
  setStringsTableForTesting({});
}

// The rewrite agrees with a regular-expression engine on texts built from the
// pieces of the pattern (no line breaks: the engines differ on those). The
// pattern is anchored at both ends, so POSIX's longest groups, left to right,
// are the greedy ones.
TEST(NativeMessage, AgreesWithTheGreedyPattern) {
  regex_t pattern;
  // Group 1 is the head, 2 and 3 the dimensions, 4 the rate and 5 the optional advice; the
  // expected text below is built from these numbers.
  ASSERT_EQ(regcomp(&pattern, "^(.+) \\(([0-9]+) × ([0-9]+) à ([0-9]+) i/s\\)\\.( Essayez le réglage 720p\\.)?$",
                    REG_EXTENDED),
            0);
  // Taken only after regcomp has succeeded, since the assertion above leaves the test otherwise
  // and a pattern that failed to compile must not be freed.
  const std::unique_ptr<regex_t, decltype(&regfree)> freed(&pattern, regfree);
  const std::vector<std::string> pieces = {"a", " ", "(", ")", "1", "23", " × ", "×", " à ", "à", " i/s).",
                                           " i/s)", ".", " (", " Essayez le réglage 720p.", "i/s"};
  // The seed is fixed and the standard defines this generator's sequence, so a failing text comes
  // back on the next run.
  std::mt19937 random(7);
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    if (random() % 3 == 0) text = "t (" + std::to_string(random() % 999) + " × 7 à 60 i/s)." + text;
    // Loose pieces rarely line up into a full match, so half of the rounds get a valid size part
    // at the end. The one put in front above makes the head contain an earlier size part, which
    // must survive.
    if (random() % 2 == 0) text += " (" + std::to_string(random() % 4000) + " × 1080 à 30 i/s).";
    if (random() % 4 == 0) text += " Essayez le réglage 720p.";
    regmatch_t groups[6];
    // Stays equal to the input when the pattern does not match, which is the rule for texts left
    // whole.
    std::string expected = text;
    if (regexec(&pattern, text.c_str(), 6, groups, 0) == 0) {
      const auto group = [&](int i) { return text.substr(groups[i].rm_so, groups[i].rm_eo - groups[i].rm_so); };
      ++matched;
      expected = group(1) + " (" + group(2) + " × " + group(3) + ", " + group(4) + " i/s).";
      // POSIX reports an optional group that took no part in the match with offset -1.
      if (groups[5].rm_so != -1) expected += " Essaie le réglage 720p.";
    }
    ASSERT_EQ(nativeMessage(text), expected) << text;
  }
  // Keeps the comparison from passing on unmatched texts alone: about half of the 20000 rounds
  // should match, far above this floor.
  EXPECT_GT(matched, 1000);
}

TEST(NativeMessage, LongSenderTextsTakeNoDeepRecursion) {
  // A matcher that recursed once per character would run out of stack on four million of them.
  const std::string head(4'000'000, 'x');
  EXPECT_EQ(nativeMessage(head + " (1920 × 1080 à 60 i/s)."), head + " (1920 × 1080, 60 i/s).");
  // No part here has its closing period, so 200,000 near matches end in no match and the text must
  // come back whole.
  std::string repeated;
  for (int i = 0; i < 200'000; ++i) repeated += " (1 × 2 à 3 i/s)";
  EXPECT_EQ(nativeMessage(repeated), repeated);
}

struct Categorised {
  std::string text;
  std::string category;
};

TEST(FailureCategory, FirstCategoryWithAKeywordWins) {
  // Order decides when a text holds keywords of several categories: "Capture interrompue :
  // connexion perdue" is tvUnreachable, while the same opening with a stopped stream is capture.
  // Upper-case texts with "É" and "Œ" show that case is ignored beyond ASCII.
  const std::vector<Categorised> cases = {
      // The deadline text names the permission before the first image.
      {"La diffusion n’a pas produit sa première image en 60 secondes. Vérifie la permission d’écran et "
       "réessaie.",
       "permission"},
      {"Autorise l’enregistrement de l’écran", "permission"},
      {"Capture interrompue : connexion perdue", "tvUnreachable"},
      {"Capture interrompue : le flux s’est arrêté", "capture"},
      {"L’ÉCRAN VIRTUEL n’a pas pu être créé", "virtualDisplay"},
      {"La disposition des écrans a échoué", "virtualDisplay"},
      {"FORMAT VIDÉO refusé", "videoFormat"},
      {"L’Encodeur H.264 manque", "videoFormat"},
      {"La TV ne répond plus", "tvUnreachable"},
      {"Délai dépassé", "tvUnreachable"},
      {"Connection timed out", "tvUnreachable"},
      {"Aucune première image", "firstImage"},
      {"La fenêtre n’est plus disponible", "source"},
      {"ŒUVRE PLUS DISPONIBLE", "source"},
      {"Quelque chose d’autre", "other"},
      {"", "other"},
  };
  for (const auto& [text, category] : cases) EXPECT_EQ(failureCategory(text), category) << text;
}

// The streaming layer's French sentences keep the category its English texts had.
TEST(FailureCategory, StreamingFailuresKeepTheirCategory) {
  using pelo::streaming::Error;
  const std::vector<std::pair<Error::Code, std::string>> cases = {
      {Error::Code::kAnswerTimeout, "tvUnreachable"},
      {Error::Code::kSocketReadFailure, "tvUnreachable"},
      {Error::Code::kInvalidAnswer, "other"},
  };
  for (const auto& [code, category] : cases) {
    // The text goes through the rewrite first, so a change in either the sender's sentences or the
    // rewrite can move a category.
    const std::string text = nativeMessage(pelo::NativeSender::TextForError(code));
    EXPECT_EQ(failureCategory(text), category) << text;
  }
}

TEST(FailureText, ControlCharactersGoAndLengthIsBounded) {
  // Line breaks and tabs turn into spaces, while other control characters vanish, U+0085 and
  // U+009F included; of an escape sequence only the escape byte goes, so "[31m" stays. Bytes that
  // are not valid UTF-8 are dropped and the spaces around them kept. The literals are split
  // because a hex escape would swallow a following "b", "c" or "d" as another digit.
  const std::vector<Rewrite> cases = {
      {"TV\x01 injoignable\x1b[31m", "TV injoignable[31m"},
      {"ligne\nsuivante\tet\rfin", "ligne suivante et fin"},
      {"a\x7f"
       "b\xC2\x85"
       "c\xC2\x9F"
       "d",
       "abcd"},
      {"Écran × 1080 à 60 i/s — ’", "Écran × 1080 à 60 i/s — ’"},
      {"mauvais \xff\xfe octets \xC0\xAF \xED\xA0\x80 \xE2\x82", "mauvais  octets   "},
      {"😀 ok", "😀 ok"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cleanedFailureText(text), expected) << text;

  // The default limit counts characters, not bytes: 300 "é" take 600 bytes and pass whole, and one
  // more character is replaced by the ellipsis, which comes on top of the 300.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  EXPECT_EQ(cleanedFailureText(accents), accents);
  EXPECT_EQ(cleanedFailureText(accents + "x"), accents + "…");
  EXPECT_EQ(cleanedFailureText(std::string(10'000, 'x'), 5), "xxxxx…");
}

}  // namespace
}  // namespace pelorin
