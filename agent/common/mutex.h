#pragma once
// Locks whose use the compiler checks. Clang's thread-safety analysis (-Wthread-safety, run by
// scripts/check-thread-safety.py in `make test`) proves that a member marked GUARDED_BY(m) is
// only touched with m held and that a function marked REQUIRES(m) is only called so. Other
// compilers ignore the marks. std::mutex and std::lock_guard carry no marks in libstdc++, so
// the bridge locks through these wrappers instead.
//
// A condition variable waits through the lock that holds its mutex (MutexLock::wait...), in a
// loop the analysis can follow: `while (!ready_) lock.wait(cv_);`. A predicate lambda would be
// analysed as a function of its own, without the lock. A wait with a time-out takes one
// deadline before its loop (wait_deadline), so that early wake-ups do not lengthen it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define BRIDGE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRIDGE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRIDGE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRIDGE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRIDGE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRIDGE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BRIDGE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BRIDGE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BRIDGE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BRIDGE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) BRIDGE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BRIDGE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BRIDGE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BRIDGE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) BRIDGE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRIDGE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BRIDGE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRIDGE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BRIDGE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRIDGE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace bridge {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see so (a callback
  // documented to run under it).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; can let it go and take it again, and waits on condition
// variables with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // Each lets the mutex go while waiting and holds it again on return; wake-ups may be
  // spurious, so callers wait in a loop over their condition.
  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& condition,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline);
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable& condition,
                          const std::chrono::duration<Rep, Period>& pause) {
    return condition.wait_for(lock_, pause);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The time `pause` from now on the clock that condition variables wait by. This clock only
// times a wait for another thread, which a stand-in Clock could not end sooner; whatever the
// bridge records or judges by time reads its Clock instead.
template <class Rep, class Period>
std::chrono::steady_clock::time_point wait_deadline(
    const std::chrono::duration<Rep, Period>& pause) {
  return std::chrono::steady_clock::now() +
         std::chrono::ceil<std::chrono::steady_clock::duration>(pause);
}

// A lock many may hold to read, or one to write.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace bridge
