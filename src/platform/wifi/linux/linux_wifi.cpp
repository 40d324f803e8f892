/*
 * Finds the current Wi-Fi channel, first by asking the kernel over generic netlink and, when that
 * gives nothing, by running the iw tool and reading its text. The netlink path looks up the id of
 * the nl80211 family, then uses it to dump the interfaces; both answers are walked by
 * forEachMessage and forEachAttribute. Either path ends in a frequency in MHz, which
 * channelOfFrequency turns into a channel and a band. Failures along the way become an empty
 * optional, so the caller cannot tell a missing link from a missing tool.
 */
#include "platform/wifi/linux/linux_wifi.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

extern char** environ;

namespace pelorin::wifi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the value out because netlink data sits in a byte buffer with no alignment promised for
// T. The caller must already have checked that sizeof(T) bytes remain at the offset.
template <typename T>
T readAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Calls `attribute(type, data)` for every well-formed attribute of a
// generic netlink message's payload; stops at the first malformed one.
void forEachAttribute(std::span<const std::uint8_t> payload,
                      const std::function<void(std::uint16_t, std::span<const std::uint8_t>)>& attribute) {
  std::size_t at = 0;
  while (at + NLA_HDRLEN <= payload.size()) {
    auto header = readAt<nlattr>(payload, at);
    // A length below the header size would make the subtraction below wrap, and a length of 0
    // would leave the position where it is for ever.
    if (header.nla_len < NLA_HDRLEN || at + header.nla_len > payload.size()) return;
    // The mask strips the flag bits for nested and network-order data, leaving the plain attribute
    // number.
    attribute(static_cast<std::uint16_t>(header.nla_type & NLA_TYPE_MASK),
              payload.subspan(at + NLA_HDRLEN, header.nla_len - NLA_HDRLEN));
    // The stored length leaves out the padding: 5 bytes of data give a length of 9, and the next
    // attribute starts 12 bytes on. After the last one the position may pass the end, which the
    // loop condition handles.
    at += NLA_ALIGN(header.nla_len);
  }
}

// Calls `message(type, attributes)` for every generic netlink message up to
// DONE, an error or the first malformed one.
void forEachMessage(std::span<const std::uint8_t> messages,
                    const std::function<void(std::uint16_t, std::span<const std::uint8_t>)>& message) {
  std::size_t at = 0;
  while (at + NLMSG_HDRLEN <= messages.size()) {
    auto header = readAt<nlmsghdr>(messages, at);
    if (header.nlmsg_len < NLMSG_HDRLEN || at + header.nlmsg_len > messages.size()) return;
    if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) return;
    // A message too short for the generic header is skipped, not treated as the end.
    if (header.nlmsg_len >= NLMSG_HDRLEN + GENL_HDRLEN) {
      message(header.nlmsg_type,
              messages.subspan(at + NLMSG_HDRLEN + GENL_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN));
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
}

void appendAttribute(Bytes& message, std::uint16_t type, std::span<const std::uint8_t> data) {
  // The length counts header and data only, while the message grows by the padded size with zeros
  // in the gap. It is a 16-bit field, so the data must be small enough to fit.
  nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + data.size()), type};
  std::size_t at = message.size();
  message.resize(at + NLA_ALIGN(header.nla_len), 0);
  std::memcpy(message.data() + at, &header, sizeof header);
  std::memcpy(message.data() + at + NLA_HDRLEN, data.data(), data.size());
}

// Builds just the two headers. The total length stays 0 here because attributes may still be
// appended; exchange fills it in when sending.
Bytes request(std::uint16_t type, std::uint16_t flags, std::uint8_t command, std::uint32_t sequence) {
  Bytes message(NLMSG_HDRLEN + GENL_HDRLEN, 0);
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  header.nlmsg_seq = sequence;
  genlmsghdr generic{command, 1, 0};
  std::memcpy(message.data(), &header, sizeof header);
  std::memcpy(message.data() + NLMSG_HDRLEN, &generic, sizeof generic);
  return message;
}

// One request and every answer up to its end, on a generic netlink socket
// that gives up after a second without an answer.
class GenericNetlink {
 public:
  GenericNetlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC)) {
    if (fd_ < 0) return;
    timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~GenericNetlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  GenericNetlink(const GenericNetlink&) = delete;
  GenericNetlink& operator=(const GenericNetlink&) = delete;

  std::optional<Bytes> exchange(Bytes message, bool dump) {
    if (fd_ < 0) return std::nullopt;
    // The length is the first field of nlmsghdr, so writing 4 bytes at the start of the message
    // sets it.
    auto length = static_cast<std::uint32_t>(message.size());
    std::memcpy(message.data(), &length, sizeof length);
    // A port id of 0, left by the zero initialisation, addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return std::nullopt;
    }
    Bytes answers;
    Bytes buffer(32768);
    for (;;) {
      ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      // A timeout arrives here as -1 and discards the answers gathered so far, so a dump is
      // returned whole or not at all. The one-second limit applies to each receive, not to the
      // exchange.
      if (got <= 0) return std::nullopt;
      std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(got));
      answers.insert(answers.end(), chunk.begin(), chunk.end());
      // A plain request is answered in one receive; a dump can span several and goes on until
      // endsDump sees its end.
      if (!dump || endsDump(chunk)) return answers;
    }
  }

 private:
  int fd_;
};

std::optional<Channel> nl80211Channel() {
  GenericNetlink netlink;
  Bytes family = request(GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY, 1);
  static constexpr char kFamily[] = NL80211_GENL_NAME;
  // The size of the array includes the terminating zero, which the kernel expects in a string
  // attribute: "nl80211" takes 8 bytes, giving a length of 12.
  appendAttribute(family, CTRL_ATTR_FAMILY_NAME,
                  std::span(reinterpret_cast<const std::uint8_t*>(kFamily), sizeof kFamily));
  auto familyAnswer = netlink.exchange(std::move(family), false);
  if (!familyAnswer) return std::nullopt;
  auto id = genericFamilyId(*familyAnswer);
  if (!id) return std::nullopt;
  auto dump = netlink.exchange(request(*id, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, 2), true);
  if (!dump) return std::nullopt;
  auto interfaces = nl80211Interfaces(*dump);
  // Only the first named interface counts. If it reports no frequency the result is empty, and
  // currentChannel turns to iw.
  if (interfaces.empty() || !interfaces.front().frequency) return std::nullopt;
  return channelOfFrequency(static_cast<int>(*interfaces.front().frequency));
}

std::optional<std::string> executable(const std::string& name) {
  // The system directories follow the user's PATH, since tools such as iw often live in an sbin
  // directory that an ordinary PATH leaves out.
  std::string path = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* env = std::getenv("PATH")) path = std::string(env) + ":" + path;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / name;
    // Empty entries are skipped; joined with the name they would give a relative path, looked up
    // in the current directory.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// The standard output of a program run without a shell; nothing when it
// cannot run or fails.
std::optional<std::string> output(const std::string& program, std::vector<std::string> arguments) {
  int pipes[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that adddup2 places
  // on its standard output.
  if (::pipe2(pipes, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // These pointers refer to the strings in arguments, which must stay unchanged until the spawn
  // returns. The first one becomes the child's argv[0].
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The close that follows drops the parent's own write end. While that stayed open, the read loop
  // below would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipes[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipes[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipes[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Interface names go into an argument list: only what the kernel allows
// without surprises.
bool plainInterfaceName(const std::string& name) {
  // A leading dash would make iw take the name for an option. IFNAMSIZ counts the terminating
  // zero, so with its value of 16 the longest name has 15 characters.
  return !name.empty() && name.size() < IFNAMSIZ && name.front() != '-' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
         });
}

// Runs iw twice: the first listing supplies the interface name that the second call needs to ask
// for its link.
std::optional<Channel> iwChannel() {
  auto iw = executable("iw");
  if (!iw) return std::nullopt;
  auto devices = output(*iw, {"iw", "dev"});
  if (!devices) return std::nullopt;
  auto name = iwFirstInterface(*devices);
  if (!name || !plainInterfaceName(*name)) return std::nullopt;
  auto link = output(*iw, {"iw", "dev", *name, "link"});
  if (!link) return std::nullopt;
  return iwLinkChannel(*link);
}

// Returns a view into the same text, so the result is valid only as long as the original is.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Calls `line` for every trimmed line until it answers false.
void forEachLine(std::string_view text, const std::function<bool(std::string_view)>& line) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (!line(trimmed(text.substr(0, end)))) return;
    // Text after the last newline has been handed over as a line by now, so there is nothing left
    // to advance past.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<Channel> LinuxWiFi::currentChannel() {
  // The kernel is asked first because that starts no other program.
  if (auto channel = nl80211Channel()) return channel;
  return iwChannel();
}

bool LinuxWiFi::awdlUp() { return interfaceUp("awdl0"); }

std::optional<Channel> channelOfFrequency(int megahertz) {
  // Channel 14 lies off the 5 MHz grid of the others: 2484 - 2407 = 77 does not divide by 5.
  if (megahertz == 2484) return Channel{14, Band::ghz2_4};
  // For example 2437 gives 30 / 5 = channel 6, and the upper bound 2472 gives channel 13.
  if (megahertz >= 2412 && megahertz <= 2472 && (megahertz - 2407) % 5 == 0) {
    return Channel{(megahertz - 2407) / 5, Band::ghz2_4};
  }
  // Below the base used for the rest of the 6 GHz band, so the formula would yield a negative
  // number; there 5955 gives 5 / 5 = channel 1.
  if (megahertz == 5935) return Channel{2, Band::ghz6};
  if (megahertz >= 5955 && megahertz <= 7115 && (megahertz - 5950) % 5 == 0) {
    return Channel{(megahertz - 5950) / 5, Band::ghz6};
  }
  // Counted from 4000, so 4920 becomes channel 184; the range below counts from 5000 and turns
  // 5180 into channel 36.
  if (megahertz >= 4910 && megahertz <= 4980 && megahertz % 5 == 0) return Channel{(megahertz - 4000) / 5, Band::ghz5};
  if (megahertz >= 5005 && megahertz <= 5895 && megahertz % 5 == 0) return Channel{(megahertz - 5000) / 5, Band::ghz5};
  return std::nullopt;
}

bool interfaceUp(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool up = false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list a name several times, once per address. The flags belong to the
    // interface, so the first match settles it; a name that is not listed counts as down.
    if (entry->ifa_name != nullptr && name == entry->ifa_name) {
      up = (entry->ifa_flags & IFF_UP) != 0;
      break;
    }
  }
  ::freeifaddrs(list);
  return up;
}

// Malformed data counts as an end too, so that exchange returns what it has instead of waiting for
// a message that may not come. An empty chunk is not an end.
bool endsDump(std::span<const std::uint8_t> messages) {
  std::size_t at = 0;
  while (at + NLMSG_HDRLEN <= messages.size()) {
    auto header = readAt<nlmsghdr>(messages, at);
    // One receive holds whole messages: a length past the chunk is as
    // malformed as one below a header (and would wrap when aligned).
    if (header.nlmsg_len < NLMSG_HDRLEN || at + header.nlmsg_len > messages.size()) return true;
    if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) return true;
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return false;
}

std::vector<Nl80211Interface> nl80211Interfaces(std::span<const std::uint8_t> messages) {
  std::vector<Nl80211Interface> interfaces;
  forEachMessage(messages, [&](std::uint16_t, std::span<const std::uint8_t> attributes) {
    Nl80211Interface interface;
    forEachAttribute(attributes, [&](std::uint16_t type, std::span<const std::uint8_t> data) {
      if (type == NL80211_ATTR_IFNAME) {
        std::string_view name(reinterpret_cast<const char*>(data.data()), data.size());
        // The name is cut at its first zero byte, since the attribute's data may include the
        // terminator.
        interface.name = std::string(name.substr(0, name.find('\0')));
      } else if (type == NL80211_ATTR_WIPHY_FREQ && data.size() >= sizeof(std::uint32_t)) {
        interface.frequency = readAt<std::uint32_t>(data, 0);
      }
    });
    // Entries without a name are dropped, which lets callers rely on a non-empty one.
    if (!interface.name.empty()) interfaces.push_back(std::move(interface));
  });
  return interfaces;
}

std::optional<std::uint16_t> genericFamilyId(std::span<const std::uint8_t> messages) {
  std::optional<std::uint16_t> id;
  forEachMessage(messages, [&](std::uint16_t type, std::span<const std::uint8_t> attributes) {
    // The first controller message that yields an id wins; later messages are ignored.
    if (type != GENL_ID_CTRL || id) return;
    forEachAttribute(attributes, [&](std::uint16_t attribute, std::span<const std::uint8_t> data) {
      if (attribute == CTRL_ATTR_FAMILY_ID && data.size() >= sizeof(std::uint16_t)) {
        id = readAt<std::uint16_t>(data, 0);
      }
    });
  });
  return id;
}

std::optional<std::string> iwFirstInterface(std::string_view iwDev) {
  std::optional<std::string> name;
  forEachLine(iwDev, [&](std::string_view line) {
    if (line.rfind("Interface ", 0) != 0) return true;
    // 10 is the length of "Interface " with its space, so "Interface wlan0" gives "wlan0".
    // Returning false then ends the walk at the first match.
    name = std::string(trimmed(line.substr(10)));
    return false;
  });
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::optional<Channel> iwLinkChannel(std::string_view iwLink) {
  std::optional<Channel> channel;
  forEachLine(iwLink, [&](std::string_view line) {
    if (line.rfind("freq:", 0) != 0) return true;
    // strtod needs a terminated string, which a view into the text is not.
    std::string figure(trimmed(line.substr(5)));
    char* end = nullptr;
    double megahertz = std::strtod(figure.c_str(), &end);
    // An unmoved end pointer means no number was read. The bounds keep the conversion to int in
    // range, and adding 0.5 rounds: "freq: 5180" becomes 5180.5, cut to 5180, which is channel 36.
    if (end != figure.c_str() && megahertz > 0 && megahertz < 100000) {
      channel = channelOfFrequency(static_cast<int>(megahertz + 0.5));
    }
    // The first "freq:" line ends the search even if its figure was unusable, leaving the channel
    // empty.
    return false;
  });
  return channel;
}

}  // namespace pelorin::wifi
