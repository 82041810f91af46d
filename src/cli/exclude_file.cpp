#include "cli/exclude_file.h"

#include <utility>

#include "cli/internal/messages.h"
#include "cli/target_file.h"

namespace virelle::cli {

platform::ErrorOr<std::shared_ptr<const netsafe::AddressSet>> readExcludeFile(const std::string& path) {
  auto set = std::make_shared<netsafe::AddressSet>();
  const std::string name = fileName(path);
  platform::Error err = forEachEntry(path, [&](std::string_view entry, int line) {
    platform::Error added = set->Add(entry);
    return added ? platform::Errorf(messages::kBadExcludeLine, line, name, added) : added;
  });
  if (err) return err;
  set->Seal();
  return std::shared_ptr<const netsafe::AddressSet>(std::move(set));
}

}  // namespace virelle::cli
