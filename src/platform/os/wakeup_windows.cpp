// select and WSAPoll watch sockets only, so the wake-up is a UDP socket on
// the loopback address connected to itself: Fire sends it one datagram that
// nobody reads, which leaves it readable for good.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/os/internal/error_windows.h"
#include "platform/base/wakeup.h"

namespace virelle::platform {

ErrorOr<std::shared_ptr<Wakeup>> Wakeup::Make() {
  // Winsock is started by the socket file when the program loads.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Errorf("wake-up: socket: %s", internal::LastSocketErrorText());
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  u_long nonBlocking = 1;
  const char* step = nullptr;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    step = "bind";
  } else if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    step = "getsockname";
  } else if (::connect(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    step = "connect";
  } else if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    // Non-blocking: a full buffer must never hold up Fire.
    step = "ioctlsocket";
  }
  if (step != nullptr) {
    Error err = Errorf("wake-up: %s: %s", step, internal::LastSocketErrorText());
    ::closesocket(s);
    return err;
  }
  return std::shared_ptr<Wakeup>(new Wakeup(static_cast<WaitHandle>(s)));
}

Wakeup::~Wakeup() { ::closesocket(static_cast<SOCKET>(handle_)); }

void Wakeup::Fire() {
  fired_.store(true, std::memory_order_release);
  // Windows runs console control handlers on a thread of their own, so an
  // ordinary send is safe here; its error code is kept for the caller.
  const int saved = WSAGetLastError();
  const char one = 1;
  ::send(static_cast<SOCKET>(handle_), &one, 1, 0);
  WSASetLastError(saved);
}

}  // namespace virelle::platform
