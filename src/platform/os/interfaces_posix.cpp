#include <cerrno>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/os/errno_text.h"
#include "platform/os/interfaces.h"

namespace virelle::platform {

ErrorOr<std::vector<InterfaceAddress>> InterfaceAddresses() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error::New("getifaddrs: " + ErrnoText(errno));
  std::vector<InterfaceAddress> out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
    std::optional<IPAddr> ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ip = IPFromBytes({reinterpret_cast<const uint8_t*>(&in->sin_addr), 4});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ip = IPFromBytes({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16});
    }
    if (ip) out.push_back(InterfaceAddress{*ip, (a->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace virelle::platform
