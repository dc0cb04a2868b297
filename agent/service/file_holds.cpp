/*
 * Raises an activity warning for each wait on a held file, and is the registered listener from
 * construction until destruction clears it.
 */
#include "agent/service/file_holds.h"

#include "agent/common/text.h"

namespace bridge {

FileHolds::FileHolds(Activity& activity) : activity_(activity) { set_lock_waits(this); }

FileHolds::~FileHolds() { set_lock_waits(nullptr); }

void FileHolds::waiting(const std::filesystem::path& path) {
  activity_.event(EventLevel::warning, "file_in_use",
                  {{"path", path_to_utf8(path)},
                   {"error", "the file is in use by another program; waiting up to 30 s"}});
}

// False once `stop` has set the event.
bool FileHolds::pause(std::chrono::milliseconds pause) { return !stopping_.wait_for(pause); }

}  // namespace bridge
