// What a new thread runs on every system, for the system's thread file.
#pragma once

namespace virelle::platform::internal {

// Runs the std::function<void()> at `body`, which the new thread owns, and
// destroys it.
void RunThreadBody(void* body);

}  // namespace virelle::platform::internal
