// Filled in as the module grows.
#include "platform/ip.h"
