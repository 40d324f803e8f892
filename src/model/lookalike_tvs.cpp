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
  const CastDevice* listed;  // null for a known TV that is not listed
};

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The shortest end of `visibleId`, whole characters, that no other id ends with.
std::string distinctEnd(const std::string& visibleId, const std::vector<const Member*>& others) {
  const std::vector<std::size_t> boundaries = utf8::characterBoundaries(visibleId);
  const std::size_t characters = boundaries.size() - 1;
  for (std::size_t length = std::min(kShortestIdEnd, characters); length < characters; ++length) {
    const std::string end = visibleId.substr(boundaries[characters - length]);
    if (std::none_of(others.begin(), others.end(), [&](const Member* m) { return endsWith(m->visibleId, end); })) {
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
    byLook[utf8::look(device.name)].push_back({device.id, utf8::visibleText(device.id), &device});
  }
  for (const auto& entry : known) {
    const std::string& id = entry.first;
    if (std::any_of(listed.begin(), listed.end(), [&](const CastDevice& d) { return d.id == id; })) continue;
    byLook[utf8::look(utf8::displayName(entry.second))].push_back({id, utf8::visibleText(id), nullptr});
  }

  std::map<std::string, std::string> names;
  for (const auto& [look, members] : byLook) {
    if (members.size() < 2) continue;
    for (const Member& member : members) {
      if (!member.listed) continue;
      std::vector<const Member*> others;
      for (const Member& other : members) {
        if (&other != &member) others.push_back(&other);
      }
      std::string end = distinctEnd(member.visibleId, others);
      // Ids that differ only in what cannot be seen: the address tells them apart.
      const bool twin = std::any_of(others.begin(), others.end(),
                                    [&](const Member* other) { return other->visibleId == member.visibleId; });
      if (end.empty()) {
        end = member.listed->host;
      } else if (twin) {
        end += " · " + member.listed->host;
      }
      names[member.id] = member.listed->name + " · " + end;
    }
  }
  return names;
}

}  // namespace pelorin::lookalike_tvs
