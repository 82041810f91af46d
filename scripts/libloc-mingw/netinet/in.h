/* in6_addr, inet_pton and the byte order functions, from Windows Sockets. */
#include <winsock2.h>
#include <ws2tcpip.h>
