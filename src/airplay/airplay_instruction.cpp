// What the user has to do while the TV is not yet mirroring the canvas. The
// texts name the system's mirroring menu: there is no place of ours to send
// the user to instead.
#include "airplay/airplay.h"
#include "base/localized.h"

namespace pelorin::AirPlay {

namespace {

// The mirroring menu offers "whole screen" or "window or app" from 15.2 on.
bool recentSystem(SystemVersion version) {
  return version.majorVersion > 15 || (version.majorVersion == 15 && version.minorVersion >= 2);
}

constexpr double helpAfterSeconds = 45;

}  // namespace

Instruction instruction(AirPlayLink link, const std::string& tvName, SystemVersion macOS, double waitedSeconds) {
  Instruction result;
  const bool recent = recentSystem(macOS);
  switch (link) {
    case AirPlayLink::waiting:
      result.steps.push_back(L("Ouvre le Centre de contrôle → Recopie de l’écran → ", tvName, "."));
      if (recent) result.steps.push_back(L("Choisis « Tout l’écran » ou « Affichage étendu »."));
      result.steps.push_back(L("Si la TV affiche un code, tape-le sur le Mac."));
      if (waitedSeconds >= helpAfterSeconds) {
        result.help.push_back(L("Ça ne marche pas ?"));
        result.help.push_back(
            L("Un code ou un mot de passe ? Celui affiché sur la TV, ou celui choisi dans ses réglages AirPlay."));
        result.help.push_back(
            L("Apple TV : dans ses réglages AirPlay, autorise l’accès à « Tout utilisateur du même réseau »."));
        if (recent) result.help.push_back(L("Si « Fenêtre ou app » est choisi, prends « Tout l’écran » à la place."));
        result.help.push_back(L("Le Mac et la TV doivent être sur le même Wi-Fi."));
      }
      break;
    case AirPlayLink::mirroringOther:
      result.steps.push_back(L(tvName, " recopie un autre écran."));
      result.steps.push_back(L("Dans Réglages Système → Moniteurs, choisis « Recopie de ", canvasName(), " »."));
      break;
    case AirPlayLink::mirroringCanvas:
    case AirPlayLink::extended:
      break;
  }
  return result;
}

}  // namespace pelorin::AirPlay
