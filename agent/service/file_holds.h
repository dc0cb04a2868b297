#pragma once
// Where the bridge waits for a file that another program holds (see LockWaits): each wait is
// told in the log and the feed ("file_in_use"), and every wait ends at once when the bridge
// stops. Installed as the process's listener for as long as it lives.

#include <chrono>
#include <filesystem>

#include "agent/activity/activity.h"
#include "agent/common/stop_event.h"
#include "agent/platform/files/files.h"

namespace bridge {

class FileHolds final : public LockWaits {
 public:
  explicit FileHolds(Activity& activity);
  ~FileHolds() override;
  FileHolds(const FileHolds&) = delete;
  FileHolds& operator=(const FileHolds&) = delete;

  void waiting(const std::filesystem::path& path) override;
  bool pause(std::chrono::milliseconds pause) override;

  // Ends every wait now and after.
  void stop() { stopping_.set(); }

 private:
  Activity& activity_;
  StopEvent stopping_;
};

}  // namespace bridge
