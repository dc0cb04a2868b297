#pragma once
// The versions of one source that a task sent again under new ids keeps side by side in its
// source folder: "clip.mp4", then "clip (2).mp4", "clip (3).mp4" ... Reads file identities
// and digests, writes nothing. Thread-safe.

#include <filesystem>
#include <optional>

#include "agent/platform/files/files.h"

namespace bridge {

// The `n`th version of a source beside `first`: "clip (2).mp4" for "clip.mp4".
std::filesystem::path numbered_version(const std::filesystem::path& first, int n);

// The version of the source `first` ("<stem> (n)<ext>" beside it included, up to `fetched`'s
// own name) whose bytes are those of `fetched` (same size, same SHA-256), or nothing. A
// version that cannot be read is not one.
std::optional<std::filesystem::path> same_source_among(const std::filesystem::path& first,
                                                       const NewFile& fetched);

}  // namespace bridge
