#include "agent/handoff/source_versions.h"

#include <vector>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/files/sha256.h"

namespace bridge {
namespace fs = std::filesystem;

// The cleaned name stays clean: nothing is added but a space, parentheses and digits before
// its extension.
fs::path numbered_version(const fs::path& first, int n) {
  return first.parent_path() /
         (first.stem().native() + path_from_utf8(" (" + std::to_string(n) + ")").native() +
          first.extension().native());
}

std::optional<fs::path> same_source_among(const fs::path& first, const NewFile& fetched) {
  const auto fetched_file = fetched.partial().file;
  std::optional<std::string> fetched_digest;
  // The versions the task has: the first name, then "<stem> (2)<ext>" and on, up to this one.
  std::vector<fs::path> versions{first};
  for (int n = 2;; ++n) {
    const auto version = numbered_version(first, n);
    if (version == fetched.path() || !file_identity(version, Links::refuse)) break;
    versions.push_back(version);
  }
  for (const auto& version : versions) {
    // Sizes tell most sources apart without a byte read.
    const auto id = file_identity(version, Links::refuse);
    if (!id || !id->regular || id->size != fetched.size()) continue;
    try {
      if (!fetched_digest) fetched_digest = sha256_file(fetched_file);
      if (sha256_file(version) == *fetched_digest) return version;
    } catch (const IoError&) {
      // A version that cannot be read now is not reused: the new bytes get a name of their own.
    }
  }
  return std::nullopt;
}

}  // namespace bridge
