// Formats that do not fit their arguments, one chosen by the macro that names
// its fault (FAULT_ and its name): each must stop the build with an error that names it.
#include <string>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace virelle::platform {

std::string mismatched() {
#if defined(FAULT_formatHasMoreVerbsThanArguments)
  return Format("%s and %s", "one");
#elif defined(FAULT_formatHasMoreArgumentsThanVerbs)
  return Format("port %d", 443, 8443);
#elif defined(FAULT_formatArgumentOfDOrXIsNotAnInteger)
  return Format("port %d", std::string("443"));
#elif defined(FAULT_formatArgumentOfWIsNotAnError)
  return Errorf("reading: %w", "no such file").message();
#else
  return Format("fits %s", "");
#endif
}

}  // namespace virelle::platform
