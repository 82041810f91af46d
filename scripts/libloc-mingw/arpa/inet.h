/* inet_pton, inet_ntop: netinet/in.h */
#include <netinet/in.h>
