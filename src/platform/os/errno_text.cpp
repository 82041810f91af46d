/*
 * Fetches the C library's message for an errno value and evens out its first letter.
 */
#include "platform/os/errno_text.h"

#include <cstring>

namespace virelle::platform {

std::string ErrnoText(int err) {
  char buf[256];
#ifdef _WIN32
  std::string text = strerror_s(buf, sizeof buf, err) == 0 ? buf : "unknown error";
#else
  std::string text = strerror_r(err, buf, sizeof buf);  // the GNU variant returns the text
#endif
  // A second capital marks an acronym, which keeps its case; "Broken pipe" becomes "broken pipe".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace virelle::platform
