#pragma once
// AvahiRecords published on an Avahi daemon by a client of the test's own, on
// the test's queue. Header only: for the tests that link the Avahi backend.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dnssd/avahi/main_queue_avahi_poll.h"

namespace pelorin::testing {

// AvahiRecords published by a client of the test's own, group by group: a group
// withdrawn says goodbye for its records alone, so a name's pointer can stay
// while its other records come, go or change.
class AvahiRecords {
 public:
  explicit AvahiRecords(base::MainQueue& queue) : poll_(queue) {
    int error = 0;
    client_ = avahi_client_new(poll_.api(), AvahiClientFlags(0), nullptr, nullptr, &error);
  }
  ~AvahiRecords() {
    if (client_) avahi_client_free(client_);
  }
  bool ready() const { return client_ != nullptr; }
  // Groups committed so far, and those the daemon announces (probing done).
  int committed() const { return committed_; }
  int established() const { return established_; }

  // Pointers alone for these Cast instance names: the names are announced
  // and never resolve.
  bool pointers(const std::vector<std::string>& names) {
    // The daemon takes at most 32 records in one group.
    for (std::size_t at = 0; at < names.size(); at += 32) {
      AvahiEntryGroup* group = newGroup();
      if (!group) return false;
      for (std::size_t i = at; i < std::min(names.size(), at + 32); ++i) {
        std::string target(1, char(names[i].size()));
        target += names[i] + std::string("\x0b_googlecast\x04_tcp\x05local", 23) + '\0';
        if (avahi_entry_group_add_record(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_ALLOW_MULTIPLE,
                                         "_googlecast._tcp.local", 1 /* IN */, 12 /* PTR */, 4500, target.data(),
                                         target.size()) != 0) {
          return false;
        }
      }
      if (!commit(group)) return false;
    }
    return true;
  }
  // A Cast service on `host` (the daemon's own host name when empty).
  AvahiEntryGroup* service(const std::string& name, const std::string& host, int port,
                           const std::vector<std::string>& txt) {
    AvahiEntryGroup* group = newGroup();
    if (!group) return nullptr;
    AvahiStringList* entries = nullptr;
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) entries = avahi_string_list_add(entries, it->c_str());
    const int added = avahi_entry_group_add_service_strlst(
        group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(), "_googlecast._tcp", nullptr,
        host.empty() ? nullptr : host.c_str(), std::uint16_t(port), entries);
    avahi_string_list_free(entries);
    if (added != 0) return nullptr;
    return commit(group) ? group : nullptr;
  }
  AvahiEntryGroup* address(const std::string& host, const std::string& ipv4) {
    AvahiEntryGroup* group = newGroup();
    AvahiAddress address;
    if (!group || !avahi_address_parse(ipv4.c_str(), AVAHI_PROTO_INET, &address) ||
        avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                      host.c_str(), &address) != 0) {
      return nullptr;
    }
    return commit(group) ? group : nullptr;
  }
  // Its records say goodbye.
  void withdraw(AvahiEntryGroup* group) { avahi_entry_group_free(group); }

 private:
  AvahiEntryGroup* newGroup() { return client_ ? avahi_entry_group_new(client_, &AvahiRecords::groupChanged, this) : nullptr; }
  bool commit(AvahiEntryGroup* group) {
    if (avahi_entry_group_commit(group) != 0) return false;
    ++committed_;
    return true;
  }
  static void groupChanged(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) ++static_cast<AvahiRecords*>(userdata)->established_;
  }

  dnssd::MainQueueAvahiPoll poll_;
  AvahiClient* client_ = nullptr;
  int committed_ = 0;
  int established_ = 0;
};

}  // namespace pelorin::testing
