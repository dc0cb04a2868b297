#pragma once
// Whether the writer of an export has finished it, judged from its container's top-level
// structure alone: a few small reads at known offsets, never the media between them. Encoders
// write the part that makes a file playable last (an MP4's `moov` index, a WebM's segment size,
// an MXF's footer), so a file that has stopped changing without it is still being written, or
// was abandoned by its writer. Pure: no state, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace bridge {

// Reads up to `size` bytes at `offset` into `buffer` and returns how many it read: fewer only
// at the end of the file. Fails as the file does (IoError).
using ReadAt = std::function<std::size_t(std::int64_t offset, char* buffer, std::size_t size)>;

enum class ContainerState {
  complete,
  // The file ends inside a box or element: its media data was cut short.
  ends_inside,
  // An MP4 or MOV whose boxes are whole but that has no `moov` index yet.
  no_index,
  // A size that its writer leaves open until it finishes (a WebM segment of unknown size).
  size_open,
  // An MXF file with neither the footer partition its header names nor a random index pack.
  no_footer,
  // Not the structure its extension promises (or bytes after the end of that structure).
  malformed,
  // Another program still has the file open for writing (told only where the system can).
  held_open,
};

// The state's name in the activity feed and the log: "ends_inside", "no_index", ...
std::string_view container_state_name(ContainerState state);

struct ContainerVerdict {
  ContainerState state = ContainerState::complete;
  // What was found where, in English, for the log: "the file ends inside its 'mdat' box
  // (at 48, 1000000 bytes long)".
  std::string detail;

  bool complete() const { return state == ContainerState::complete; }
};

// The verdict on a file of `size` bytes whose lower-case extension is `extension` (".mp4" and
// ".mov": ISO base media; ".webm": Matroska; ".mxf"). A file of any other kind has no container
// to check and is complete.
ContainerVerdict check_container(std::string_view extension, std::int64_t size,
                                 const ReadAt& read_at);

// The verdict on the export file at `path` as it stands: held open for writing by another
// program, or else what `check_container` finds in it, by its extension. Opens the file
// without following a link and reads a few headers. Fails with IoError when it cannot be
// read.
ContainerVerdict check_export_file(const std::filesystem::path& path);

}  // namespace bridge
