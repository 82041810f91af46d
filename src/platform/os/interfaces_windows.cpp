// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/os/interfaces.h"
#include "platform/os/internal/error_windows.h"

namespace virelle::platform {

ErrorOr<std::vector<InterfaceAddress>> InterfaceAddresses() {
  // The call says how much room it needs when the first guess is short;
  // adapters can come and go in between, so it is asked a few times.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (status != NO_ERROR) return Error::New("GetAdaptersAddresses: " + internal::WindowsErrorText(status));
  std::vector<InterfaceAddress> out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      std::optional<IPAddr> ip;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ip = IPFromBytes({reinterpret_cast<const uint8_t*>(&in->sin_addr), 4});
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ip = IPFromBytes({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16});
      }
      if (ip) out.push_back(InterfaceAddress{*ip, loopback});
    }
  }
  return out;
}

}  // namespace virelle::platform
