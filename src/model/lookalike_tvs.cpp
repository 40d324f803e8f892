#include "model/lookalike_tvs.h"

#include <algorithm>

#include "base/utf8_text.h"

namespace pelorin::lookalike_tvs {
namespace {

// Ids are shown only as far as they are needed, yet never shorter than this.
constexpr std::size_t kShortestIdEnd = 4;

struct Member {
  std::string id;
  std::string visibleId;
  std::string idLook;        // how the visible id looks to a reader
  const CastDevice* listed;  // null for a known TV that is not listed
};

Member member(const std::string& id, const CastDevice* listed) {
  std::string visible = utf8::visibleText(id);
  std::string looks = utf8::look(visible);
  return {id, std::move(visible), std::move(looks), listed};
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The shortest end of `visibleId`, whole characters, that no other id looks
// as if it ended with.
std::string distinctEnd(const std::string& visibleId, const std::vector<const Member*>& others) {
  const std::vector<std::size_t> boundaries = utf8::characterBoundaries(visibleId);
  const std::size_t characters = boundaries.size() - 1;
  for (std::size_t length = std::min(kShortestIdEnd, characters); length < characters; ++length) {
    const std::string end = visibleId.substr(boundaries[characters - length]);
    const std::string endLook = utf8::look(end);
    if (std::none_of(others.begin(), others.end(), [&](const Member* m) { return endsWith(m->idLook, endLook); })) {
      return "…" + end;
    }
  }
  return visibleId;
}

}  // namespace

bool posesAsKnownTV(const CastDevice& device, const std::map<std::string, std::string>& known) {
  const std::string look = utf8::look(device.name);
  return std::any_of(known.begin(), known.end(), [&](const auto& entry) {
    return entry.first != device.id && utf8::look(entry.second) == look;
  });
}

std::map<std::string, std::string> distinctNames(const std::vector<CastDevice>& listed,
                                                 const std::map<std::string, std::string>& known) {
  // Everyone by the look of their name: the listed devices, then the known
  // TVs that are not listed.
  std::map<std::string, std::vector<Member>> byLook;
  for (const CastDevice& device : listed) {
    byLook[utf8::look(device.name)].push_back(member(device.id, &device));
  }
  for (const auto& entry : known) {
    const std::string& id = entry.first;
    if (std::any_of(listed.begin(), listed.end(), [&](const CastDevice& d) { return d.id == id; })) continue;
    byLook[utf8::look(utf8::displayName(entry.second))].push_back(member(id, nullptr));
  }

  std::map<std::string, std::string> names;
  for (const auto& [look, members] : byLook) {
    if (members.size() < 2) continue;
    for (const Member& one : members) {
      if (!one.listed) continue;
      std::vector<const Member*> others;
      for (const Member& other : members) {
        if (&other != &one) others.push_back(&other);
      }
      std::string end = distinctEnd(one.visibleId, others);
      // Ids that differ only in what cannot be told apart: the address does.
      const bool twin = std::any_of(others.begin(), others.end(),
                                    [&](const Member* other) { return other->idLook == one.idLook; });
      if (end.empty()) {
        end = one.listed->host;
      } else if (twin) {
        end += " · " + one.listed->host;
      }
      names[one.id] = one.listed->name + " · " + end;
    }
  }
  return names;
}

}  // namespace pelorin::lookalike_tvs
