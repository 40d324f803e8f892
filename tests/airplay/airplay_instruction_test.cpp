// What the user is told while the TV does not mirror the canvas, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "airplay/airplay.h"

namespace pelorin {
namespace {

using AirPlay::Instruction;
using AirPlay::SystemVersion;
using Lines = std::vector<std::string>;

// The TV's name is already part of this text, so the cases below must ask with "Salon".
const std::string controlCentre = "Ouvre le Centre de contr\u00f4le \u2192 Recopie de l\u2019\u00e9cran \u2192 Salon.";
const std::string choose = "Choisis \u00ab Tout l\u2019\u00e9cran \u00bb ou \u00ab Affichage \u00e9tendu \u00bb.";
const std::string code = "Si la TV affiche un code, tape-le sur l’ordinateur.";
// Opens the help; the lines after it are expected in the order password, appleTv, window, wifi.
const std::string heading = "\u00c7a ne marche pas ?";
const std::string password =
    "Un code ou un mot de passe ? Celui affich\u00e9 sur la TV, ou celui choisi dans ses r\u00e9glages AirPlay.";
const std::string appleTv =
    "Apple TV : dans ses r\u00e9glages AirPlay, autorise l\u2019acc\u00e8s \u00e0 \u00ab Tout utilisateur du m\u00eame "
    "r\u00e9seau \u00bb.";
const std::string window = "Si \u00ab Fen\u00eatre ou app \u00bb est choisi, prends \u00ab Tout l\u2019\u00e9cran \u00bb "
                           "\u00e0 la place.";
const std::string wifi = "L’ordinateur et la TV doivent \u00eatre sur le m\u00eame Wi-Fi.";

TEST(AirPlayInstructionTest, StepsAndHelpByLinkVersionAndWait) {
  struct Case {
    AirPlayLink link;
    SystemVersion version;
    double waited;
    Instruction expected;
  } cases[] = {
      {AirPlayLink::waiting, {15, 1, 0}, 10, {{controlCentre, code}, {}}},
      {AirPlayLink::waiting, {15, 1, 9}, 44.999, {{controlCentre, code}, {}}},
      {AirPlayLink::waiting, {15, 2, 0}, 45.0, {{controlCentre, choose, code}, {heading, password, appleTv, window, wifi}}},
      {AirPlayLink::waiting, {16, 0, 0}, 0, {{controlCentre, choose, code}, {}}},
      {AirPlayLink::waiting, {26, 0, 1}, 46, {{controlCentre, choose, code}, {heading, password, appleTv, window, wifi}}},
      {AirPlayLink::waiting, {14, 6, 0}, 60, {{controlCentre, code}, {heading, password, appleTv, wifi}}},
      {AirPlayLink::waiting, {14, 9, 0}, 60, {{controlCentre, code}, {heading, password, appleTv, wifi}}},
      {AirPlayLink::mirroringOther, {15, 2, 0}, 300,
       {{"Salon recopie un autre \u00e9cran.",
         "Dans les r\u00e9glages d\u2019affichage du bureau, choisis \u00ab Recopie de Orvanta \u2014 Toile TV \u00bb."},
        {}}},
      {AirPlayLink::mirroringCanvas, {15, 2, 0}, 300, {}},
      {AirPlayLink::extended, {16, 0, 0}, 300, {}},
  };
  // Steps and help are compared apart, so a failure shows which half differs.
  for (const auto& c : cases) {
    auto got = AirPlay::instruction(c.link, "Salon", c.version, c.waited);
    EXPECT_EQ(got.steps, c.expected.steps) << c.version.majorVersion << "." << c.version.minorVersion << " "
                                           << c.waited;
    EXPECT_EQ(got.help, c.expected.help) << c.version.majorVersion << "." << c.version.minorVersion << " "
                                         << c.waited;
  }
}

TEST(AirPlayInstructionTest, TvNameIsInsertedAsItStands) {
  // The name comes from the network: format characters in it stay text.
  const std::string name = "100%@ %% Salon";
  // Read as a format, "%%" would shrink to "%" and "%@" would ask for an argument. Both have to
  // come out unchanged, here at the end of the sentence and below at the start of one.
  auto waiting = AirPlay::instruction(AirPlayLink::waiting, name, {15, 0, 0}, 0);
  EXPECT_EQ(waiting.steps.front(),
            "Ouvre le Centre de contr\u00f4le \u2192 Recopie de l\u2019\u00e9cran \u2192 100%@ %% Salon.");
  auto other = AirPlay::instruction(AirPlayLink::mirroringOther, name, {15, 0, 0}, 0);
  EXPECT_EQ(other.steps.front(), "100%@ %% Salon recopie un autre \u00e9cran.");
}

}  // namespace
}  // namespace pelorin
