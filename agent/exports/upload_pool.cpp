#include "agent/exports/upload_pool.h"

#include <chrono>

#include "agent/activity/activity.h"
#include "agent/common/errors.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace fs = std::filesystem;

void UploadProgress::moved() {
  moved_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
}

double UploadProgress::silent_seconds() const {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  return static_cast<double>(now - moved_ns_.load()) / 1e9;
}

void UploadProgress::set_host(std::string host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

std::string UploadProgress::host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

UploadPool::UploadPool(UploadCallback upload, BeginCallback begin, int workers,
                       const std::atomic<bool>& abandon, FinishCallback finished)
    : upload_(std::move(upload)),
      begin_(std::move(begin)),
      finished_(std::move(finished)),
      workers_(workers < 1 ? 1 : workers),
      abandon_(abandon) {}

bool UploadPool::submit(UploadJob job) {
  join_retired();
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (!busy_.insert(job.path).second) return false;
    queue_.push_back(std::move(job));
    stopping_ = false;
    // A thread more while more uploads wait than threads wait for work; those past `workers_`
    // stand by for the slots that silent uploads give up.
    start = queue_.size() > static_cast<std::size_t>(idle_) && live_ < workers_ + kMostSilent;
    if (start) ++live_;
  }
  changed_.notify_one();
  if (start) {
    auto& worker = threads_.emplace_back();
    worker.thread = std::thread([this, &worker] {
      set_current_thread_name("tevak-jianying-upload");
      work(worker);
    });
  }
  return true;
}

void UploadPool::join_retired() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    bool retired = false;
    {
      std::lock_guard lock(mutex_);
      retired = it->retired;
    }
    if (retired) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool UploadPool::busy(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return busy_.count(path) > 0;
}

bool UploadPool::idle() const {
  std::lock_guard lock(mutex_);
  return busy_.empty();
}

bool UploadPool::has_outcomes() const {
  std::lock_guard lock(mutex_);
  return !outcomes_.empty();
}

std::vector<UploadOutcome> UploadPool::take_outcomes() {
  std::lock_guard lock(mutex_);
  return std::exchange(outcomes_, {});
}

void UploadPool::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return busy_.empty(); });
}

void UploadPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& job : queue_) busy_.erase(job.path);
    queue_.clear();
  }
  changed_.notify_all();
  for (auto& worker : threads_) worker.thread.join();
  threads_.clear();
}

bool UploadPool::slot_free() const {
  return static_cast<int>(running_.size()) - released_ < workers_;
}

void UploadPool::release_silent() {
  // Only the first silent upload to a host gives its slot up: more to the same host hold
  // theirs, so that one silent host never takes more than one thread beyond the slots.
  std::set<std::string> silent_hosts;
  for (const auto& r : running_) {
    if (r.released) silent_hosts.insert(r.progress->host());
  }
  for (auto& r : running_) {
    if (released_ >= kMostSilent) return;
    if (r.released || r.progress->silent_seconds() < kSilentSeconds) continue;
    auto host = r.progress->host();
    if (host.empty() || !silent_hosts.insert(std::move(host)).second) continue;
    r.released = true;
    ++released_;
  }
}

bool UploadPool::wait_for_work(std::unique_lock<std::mutex>& lock) {
  const auto idle_for = std::chrono::duration<double>(kIdleSeconds);
  auto idle_until = std::chrono::steady_clock::now() + idle_for;
  for (;;) {
    if (stopping_) return true;
    if (!queue_.empty()) {
      release_silent();
      if (slot_free()) return true;
      // Waiting for a slot is not idleness.
      changed_.wait_for(lock, std::chrono::duration<double>(kSilenceCheckSeconds));
      idle_until = std::chrono::steady_clock::now() + idle_for;
      continue;
    }
    if (changed_.wait_until(lock, idle_until) == std::cv_status::timeout && queue_.empty() &&
        !stopping_) {
      return false;
    }
  }
}

void UploadPool::work(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = wait_for_work(lock);
    --idle_;
    if (!woken || stopping_) {
      // Joined by the next `submit` or by `stop`.
      self.retired = true;
      --live_;
      return;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    job.progress = std::make_shared<UploadProgress>();
    const auto running = running_.insert(running_.end(), Running{job.progress});
    lock.unlock();
    auto outcome = run(std::move(job));
    lock.lock();
    if (running->released) --released_;
    running_.erase(running);
    busy_.erase(outcome.job.path);
    outcomes_.push_back(std::move(outcome));
    changed_.notify_all();
    if (finished_) {
      lock.unlock();
      finished_();
      lock.lock();
    }
  }
}

UploadOutcome UploadPool::run(UploadJob job) const {
  UploadOutcome outcome;
  const auto refused = [&](std::string reason, long status = 0, std::string reply = {}) {
    outcome.result = UploadOutcome::Result::refused;
    outcome.failure = {text_for_people(reason, 0), status, platform_reply_line(reply)};
  };
  try {
    if (begin_) begin_(job);
    outcome.sent_sha256 = upload_(job);
    outcome.result = UploadOutcome::Result::accepted;
  } catch (const ExportChanged&) {
    outcome.result = UploadOutcome::Result::changed;
  } catch (const TransferError& e) {
    refused(e.what(), e.status(), e.reply());
  } catch (const std::exception& e) {
    refused(e.what());
  }
  // A transfer cut short by the bridge's own stop is not the platform's refusal.
  if (outcome.result != UploadOutcome::Result::accepted && abandon_.load()) {
    outcome.result = UploadOutcome::Result::abandoned;
  }
  outcome.job = std::move(job);
  return outcome;
}

}  // namespace bridge
