/* Proves that a Windows program under Wine reaches the loopback of the
 * network namespace it was started in, and not the host's: Wine opens
 * sockets in its wineserver's namespace, wherever the program runs.
 * Built for Linux:   wine-canary listen   -- listens on an ephemeral port of
 *                    127.0.0.1, prints the port, then prints the first line a
 *                    client sends within 60 seconds.
 * Built for Windows: wine-canary.exe PORT TOKEN -- connects to 127.0.0.1:PORT
 *                    and sends TOKEN and a line feed. */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr*)&addr, sizeof addr) != 0) {
    fprintf(stderr, "wine-canary: connect: error %d\n", WSAGetLastError());
    return 1;
  }
  char line[256];
  int n = snprintf(line, sizeof line, "%s\n", argv[2]);
  int status = send(s, line, n, 0) == n ? 0 : 1;
  closesocket(s);
  WSACleanup();
  return status;
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "listen") != 0) return 2;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || bind(s, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(s, 1) != 0 ||
      getsockname(s, (struct sockaddr*)&addr, &len) != 0)
    return 1;
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  struct pollfd p = {s, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) return 1;
  int c = accept(s, NULL, NULL);
  if (c < 0) return 1;
  char line[256];
  size_t used = 0;
  for (;;) {
    struct pollfd q = {c, POLLIN, 0};
    if (poll(&q, 1, 10000) != 1) return 1;
    ssize_t n = read(c, line + used, sizeof line - 1 - used);
    if (n <= 0) break;
    used += (size_t)n;
    if (memchr(line, '\n', used) || used == sizeof line - 1) break;
  }
  line[used] = '\0';
  fputs(line, stdout);
  close(c);
  close(s);
  return 0;
}
#endif
