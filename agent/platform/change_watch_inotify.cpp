// Change notification through inotify: one watch per folder, each reporting the entries
// directly inside it.

#include "agent/platform/change_watch.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace bridge {
namespace fs = std::filesystem;

class ChangeWatch::Impl {
 public:
  Impl()
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Impl() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool available() const { return fd_ >= 0; }

  bool watch(const fs::path& folder) {
    if (fd_ < 0) return false;
    constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) return false;
    folders_.remember(wd, folder.native());
    return true;
  }

  std::vector<FolderChange> take(bool& lost) {
    std::vector<FolderChange> changes;
    if (fd_ < 0) return changes;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const auto n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + event->len;
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          lost = true;
          continue;
        }
        if (!folders_.knows(event->wd)) continue;
        if ((event->mask & IN_IGNORED) != 0) {
          folders_.forget(event->wd);
          continue;
        }
        const fs::path folder = folders_.path_of(event->wd);
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          changes.push_back({folder, false, true});
          continue;
        }
        if (event->len == 0) continue;
        const bool is_folder = (event->mask & IN_ISDIR) != 0;
        const bool arrived = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        const bool left = (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
        changes.push_back({folder / event->name, is_folder && arrived, is_folder && left});
      }
    }
    return changes;
  }

  bool wait(int timeout_ms) {
    pollfd entries[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    // A descriptor below zero is left out by poll itself.
    int ready = 0;
    do {
      ready = ::poll(entries, 2, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    if ((entries[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      // Drained, so that one wake ends one wait.
      [[maybe_unused]] const auto n = ::read(wake_fd_, &count, sizeof count);
    }
    return true;
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  }

  std::size_t watched() const { return folders_.size(); }

  // The watched folders' paths by watch descriptor, back to back in one string: a workspace
  // of many thousand folders then costs a few bytes per folder and a handful of allocations,
  // where a map of paths costs hundreds of bytes and scattered allocations per folder.
  class FolderTable final {
   public:
    void remember(int wd, const std::string& path) {
      const auto index = static_cast<std::size_t>(wd);
      if (index >= spans_.size()) spans_.resize(index + 1);
      auto& span = spans_[index];
      if (span.length == path.size() && paths_.compare(span.offset, span.length, path) == 0) {
        return;  // watched already: a walk watches every folder again
      }
      if (span.length == 0) {
        ++count_;
      } else {
        dead_bytes_ += span.length;
      }
      // Paths replaced or forgotten are dropped once they outweigh the live ones.
      if (dead_bytes_ > paths_.size() / 2 + 4096) compact();
      span = {static_cast<std::uint32_t>(paths_.size()), static_cast<std::uint32_t>(path.size())};
      paths_ += path;
    }
    bool knows(int wd) const {
      return wd >= 0 && static_cast<std::size_t>(wd) < spans_.size() &&
             spans_[static_cast<std::size_t>(wd)].length != 0;
    }
    std::string path_of(int wd) const {
      const auto& span = spans_[static_cast<std::size_t>(wd)];
      return paths_.substr(span.offset, span.length);
    }
    void forget(int wd) {
      auto& span = spans_[static_cast<std::size_t>(wd)];
      dead_bytes_ += span.length;
      span = {};
      --count_;
    }
    std::size_t size() const { return count_; }

   private:
    struct Span {
      std::uint32_t offset = 0;
      std::uint32_t length = 0;  // 0: not watched
    };
    void compact() {
      std::string live;
      live.reserve(paths_.size() - dead_bytes_);
      for (auto& span : spans_) {
        if (span.length == 0) continue;
        const auto offset = static_cast<std::uint32_t>(live.size());
        live.append(paths_, span.offset, span.length);
        span.offset = offset;
      }
      paths_ = std::move(live);
      dead_bytes_ = 0;
    }

    std::vector<Span> spans_;
    std::string paths_;
    std::size_t dead_bytes_ = 0;
    std::size_t count_ = 0;
  };

 private:
  int fd_;
  // Written by other threads to end a wait; an eventfd's counter keeps a wake that comes
  // before the wait.
  int wake_fd_;
  FolderTable folders_;
};

ChangeWatch::ChangeWatch() : impl_(std::make_unique<Impl>()) {}
ChangeWatch::~ChangeWatch() = default;
bool ChangeWatch::available() const { return impl_->available(); }
bool ChangeWatch::watch(const fs::path& folder) { return impl_->watch(folder); }
std::vector<FolderChange> ChangeWatch::take(bool& lost) { return impl_->take(lost); }
bool ChangeWatch::wait(int timeout_ms) { return impl_->wait(timeout_ms); }
void ChangeWatch::wake() { impl_->wake(); }
std::size_t ChangeWatch::watched() const { return impl_->watched(); }

}  // namespace bridge
