#pragma once
// A fixed set of locks shared out by path: two paths may share a lock, one path always gets
// the same one. Bounded however many handoffs the workspace holds. Thread-safe.
//
// The locks guard files on disk, not members, so nothing is GUARDED_BY a stripe: the analysis
// checks only that a stripe taken is let go (MutexLock over `of`).

#include <array>
#include <cstddef>
#include <filesystem>
#include <utility>

#include "agent/common/mutex.h"

namespace bridge {

class StripedLocks final {
 public:
  Mutex& of(const std::filesystem::path& path) { return locks_[index_of(path)]; }

  // Holds the locks of two paths for its scope (one, when they share it). The stripes are
  // taken in the order of the set, whatever the order of the paths, so that two holders of
  // the same two stripes never each wait for the other's.
  class PairHold final {
   public:
    // Which stripes are held is known only at run time, which the analysis cannot name.
    PairHold(StripedLocks& locks, const std::filesystem::path& a,
             const std::filesystem::path& b) NO_THREAD_SAFETY_ANALYSIS;
    ~PairHold() NO_THREAD_SAFETY_ANALYSIS;
    PairHold(const PairHold&) = delete;
    PairHold& operator=(const PairHold&) = delete;

   private:
    Mutex* first_;
    Mutex* second_;  // null when both paths share `first_`
  };

 private:
  std::size_t index_of(const std::filesystem::path& path) const {
    return std::filesystem::hash_value(path) % locks_.size();
  }

  std::array<Mutex, 64> locks_;
};

inline StripedLocks::PairHold::PairHold(StripedLocks& locks, const std::filesystem::path& a,
                                        const std::filesystem::path& b) {
  auto low = locks.index_of(a);
  auto high = locks.index_of(b);
  if (high < low) std::swap(low, high);
  first_ = &locks.locks_[low];
  second_ = high == low ? nullptr : &locks.locks_[high];
  first_->lock();
  if (second_ != nullptr) second_->lock();
}

inline StripedLocks::PairHold::~PairHold() {
  if (second_ != nullptr) second_->unlock();
  first_->unlock();
}

}  // namespace bridge
