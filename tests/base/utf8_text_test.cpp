#include "base/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorin::utf8 {
namespace {

// Characters that show nothing, each hidden inside "Salon": none may survive,
// or two names would look the same and be different.
TEST(Utf8TextTest, CharactersThatShowNothingAreDropped) {
  const char32_t hidden[] = {
      0x00AD,                                      // soft hyphen
      0x034F,                                      // combining grapheme joiner
      0x061C, 0x200E, 0x200F, 0x202A, 0x202E,      // direction marks and overrides
      0x2066, 0x2069,                              // isolates
      0x0600, 0x06DD, 0x070F, 0x08E2,              // number signs and marks of other scripts
      0x115F, 0x1160, 0x3164, 0xFFA0,              // Hangul fillers
      0x17B4, 0x17B5,                              // Khmer inherent vowels
      0x180B, 0x180E, 0x180F,                      // Mongolian selectors and vowel separator
      0x200B, 0x200C, 0x200D,                      // zero-width space, non-joiner, joiner
      0x2060, 0x2061, 0x2064, 0x206A, 0x206F,      // word joiner, invisible operators, deprecated
      0xFE00, 0xFE0E, 0xFE0F,                      // variation selectors
      0xFEFF,                                      // byte order mark
      0xFFF9, 0xFFFB,                              // interlinear annotation
      0x110BD, 0x13430, 0x1BCA0, 0x1D173, 0x1D17A,  // format controls of other scripts
      0xE0001, 0xE0020, 0xE0041, 0xE007F,          // tags
      0xE0100, 0xE01EF,                            // variation selectors supplement
  };
  for (char32_t c : hidden) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c));
    EXPECT_EQ(visibleText(encode(std::u32string{U'S', U'a', c, U'l', U'o', U'n', c})), "Salon");
    EXPECT_EQ(visibleText(encode(std::u32string{c, c})), "");
  }
}

TEST(Utf8TextTest, VisibleTextKeepsWhatShows) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"Salon\nTV\tbas\u2028", "Salon TV bas "},       // breaks are spaces
      {"Sa\x01lon\x7F\u0085", "Salon "},               // NEL breaks a line too
      {"\u2800", ""},                                  // a braille blank alone is empty
      {"Salon\u2800TV", "Salon TV"},                   // … and a space between words
      {" \u3000\u00a0\u200B", ""},                     // spaces alone
      {"Salle à manger\u00a0nord", "Salle à manger\u00a0nord"},
      {"Cafe\u0301 · 居間 · סלון · 거실 📺", "Cafe\u0301 · 居間 · סלון · 거실 📺"},
      {"\u0627\u0644\u063A\u0631\u0641\u0629", "\u0627\u0644\u063A\u0631\u0641\u0629"},
      {"\xFF\xFE", ""},  // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(visibleText(c.text), c.shown) << ::testing::PrintToString(c.text);
}

// Shown names stop at a status line's worth of characters, and a cut never
// splits what a reader sees as one character.
TEST(Utf8TextTest, LongNamesAreCutWithAnEllipsis) {
  auto repeat = [](const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  ASSERT_EQ(kShownNameCharacters, 40u);
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"40 letters", repeat("a", 40), repeat("a", 40)},
      {"41 letters", repeat("a", 41), repeat("a", 39) + "…"},
      {"250 bytes", repeat("é", 125), repeat("é", 39) + "…"},
      {"accents are part of their letter", repeat("e\u0301\u0323", 41), repeat("e\u0301\u0323", 39) + "…"},
      {"40 accented letters stay whole", repeat("e\u0301", 40), repeat("e\u0301", 40)},
      {"flags are two code points", repeat("🇫🇷", 41), repeat("🇫🇷", 39) + "…"},
      {"skin tones stay on their emoji", std::string("a") + repeat("👍🏽", 40), std::string("a") + repeat("👍🏽", 38) + "…"},
      {"Hangul syllables of jamo", repeat("\u1100\u1161\u11A8", 41), repeat("\u1100\u1161\u11A8", 39) + "…"},
      {"no space before the ellipsis", repeat("a", 37) + "  \u3000b" + repeat("c", 5), repeat("a", 37) + "…"},
      {"hidden characters do not count", repeat("a\u200B", 40), repeat("a", 40)},
  };
  for (const Case& c : cases) EXPECT_EQ(displayName(c.text), c.shown) << c.name;
}

TEST(Utf8TextTest, NamesThatLookAlike) {
  struct Case {
    std::string a, b;
    bool alike;
  };
  const Case cases[] = {
      {"Salon", " Salon  ", true},
      {"Salon TV", "Salon \u00a0\u3000TV", true},
      {"Salon TV", "SalonTV", false},
      {"Salon", "salon", false},
      {"Café", "Cafe", false},
      {"Salon", "SaIon", true},                                  // capital I for small l
      {"Salon", "S\u0430l\u043en", true},                        // Cyrillic a and o
      {"Salon", "Sal\u03bfn", true},                              // Greek omicron
      {"S\u00e9jour", "Se\u0301jour", true},                      // composed or not
      {"Salon", "\U0001D412\U0001D41A\U0001D425\U0001D428\U0001D427", true},  // mathematical bold
      {"Salon", "\uFF33\uFF41\uFF4C\uFF4F\uFF4E", true},         // full-width
      {"Salon", "Salon 2", false},
      {"Salon", "Chambre", false},
  };
  for (const Case& c : cases) EXPECT_EQ(look(c.a) == look(c.b), c.alike) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace pelorin::utf8
