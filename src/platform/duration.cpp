// Filled in as the module grows.
#include "platform/error.h"
