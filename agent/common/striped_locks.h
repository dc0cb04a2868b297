#pragma once
// A fixed set of locks shared out by path: two paths may share a lock, one path always gets
// the same one. Bounded however many handoffs the workspace holds. Thread-safe.

#include <array>
#include <filesystem>
#include <mutex>

namespace bridge {

class StripedLocks final {
 public:
  std::mutex& of(const std::filesystem::path& path) {
    return locks_[std::filesystem::hash_value(path) % locks_.size()];
  }

 private:
  std::array<std::mutex, 64> locks_;
};

}  // namespace bridge
