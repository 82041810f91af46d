// The addresses of this machine's network interfaces, for telling where the
// program itself sits on the Internet.
#pragma once

#include <vector>

#include "platform/base/error.h"
#include "platform/base/ip.h"

namespace virelle::platform {

// One address of one interface.
struct InterfaceAddress {
  IPAddr ip;
  bool loopbackInterface = false;  // the interface is a loopback one
};

// Returns the IPv4 and IPv6 addresses of the interfaces that are up, in the
// system's order. Fails with the system's reason.
ErrorOr<std::vector<InterfaceAddress>> InterfaceAddresses();

}  // namespace virelle::platform
