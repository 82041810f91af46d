#include <windows.h>

#include <filesystem>

#include "support/open_files.h"

namespace virelle::testing {

bool HoldsOpen(const std::string& path) {
  // No sharing: the open fails with a sharing violation while any other
  // handle to the file is open. Backup semantics let it open a directory.
  const std::wstring wide = std::filesystem::u8path(path).wstring();
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

std::optional<size_t> OpenDescriptorCount() { return std::nullopt; }

}  // namespace virelle::testing
