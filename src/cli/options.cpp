// Filled in as the module grows.
#include "scanner/scanner.h"
