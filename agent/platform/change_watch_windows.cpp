/*
 * Reports change notification as unavailable: the public methods forward to an Impl that keeps no
 * state, accepts no folder and yields no changes.
 */
#include "agent/platform/change_watch.h"

namespace bridge {
namespace fs = std::filesystem;

// Until ReadDirectoryChangesW is used here, the export scan walks.
class ChangeWatch::Impl {
 public:
  bool available() const { return false; }
  bool watch(const fs::path&) { return false; }
  std::vector<FolderChange> take(bool&) { return {}; }
  // Returns at once instead of waiting out the timeout, so a loop cannot rely on it for its pace.
  bool wait(int) { return false; }
  std::size_t watched() const { return 0; }
};

ChangeWatch::ChangeWatch() : impl_(std::make_unique<Impl>()) {}
ChangeWatch::~ChangeWatch() = default;
bool ChangeWatch::available() const { return impl_->available(); }
bool ChangeWatch::watch(const fs::path& folder) { return impl_->watch(folder); }
std::vector<FolderChange> ChangeWatch::take(bool& lost) { return impl_->take(lost); }
bool ChangeWatch::wait(int timeout_ms) { return impl_->wait(timeout_ms); }
std::size_t ChangeWatch::watched() const { return impl_->watched(); }

}  // namespace bridge
