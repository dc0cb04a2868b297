#include "agent/exports/upload_pool.h"

#include <chrono>

#include "agent/activity/activity.h"
#include "agent/common/errors.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace fs = std::filesystem;

void UploadProgress::moved() { moved_at_ = clock_.steady_seconds(); }

double UploadProgress::silent_seconds() const { return clock_.steady_seconds() - moved_at_.load(); }

void UploadProgress::set_host(std::string host) {
  MutexLock lock(mutex_);
  host_ = std::move(host);
}

std::string UploadProgress::host() const {
  MutexLock lock(mutex_);
  return host_;
}

void ScheduledAttempts::attempting(const UploadJob& job) {
  // Counted and stored before the first byte goes out, so that an upload cut short even by a
  // crash counts; one still queued when the bridge stops does not.
  schedule_.attempting(job.path, job.manifest.handoff_id, job.identity, clock_.wall_seconds(),
                       stable_seconds_);
  schedule_.save();
}

UploadPool::UploadPool(UploadCallback upload, AttemptLog* attempts, int workers,
                       const std::atomic<bool>& abandon, const Clock& clock,
                       FinishCallback finished)
    : upload_(std::move(upload)),
      attempts_(attempts),
      finished_(std::move(finished)),
      workers_(workers < 1 ? 1 : workers),
      abandon_(abandon),
      clock_(clock) {}

bool UploadPool::submit(UploadJob job) {
  join_retired();
  bool start = false;
  {
    MutexLock lock(mutex_);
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
      MutexLock lock(mutex_);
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
  MutexLock lock(mutex_);
  return busy_.count(path) > 0;
}

bool UploadPool::idle() const {
  MutexLock lock(mutex_);
  return busy_.empty();
}

bool UploadPool::has_outcomes() const {
  MutexLock lock(mutex_);
  return !outcomes_.empty();
}

std::vector<UploadOutcome> UploadPool::take_outcomes() {
  MutexLock lock(mutex_);
  return std::exchange(outcomes_, {});
}

void UploadPool::wait_idle() {
  MutexLock lock(mutex_);
  while (!busy_.empty()) lock.wait(changed_);
}

void UploadPool::stop() {
  {
    MutexLock lock(mutex_);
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

bool UploadPool::wait_for_work(MutexLock& lock) {
  double idle_until = clock_.steady_seconds() + kIdleSeconds;
  for (;;) {
    if (stopping_) return true;
    if (!queue_.empty()) {
      release_silent();
      if (slot_free()) return true;
      // Waiting for a slot is not idleness.
      lock.wait_for(changed_, std::chrono::duration<double>(kSilenceCheckSeconds));
      idle_until = clock_.steady_seconds() + kIdleSeconds;
      continue;
    }
    const double left = idle_until - clock_.steady_seconds();
    if (left <= 0) return false;
    // One wake-up for the whole idle wait; the clock, not the wait's own timing, decides.
    lock.wait_for(changed_, std::chrono::duration<double>(left));
  }
}

void UploadPool::work(Worker& self) {
  MutexLock lock(mutex_);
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
    job.progress = std::make_shared<UploadProgress>(clock_);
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
  const auto refused = [&](std::string reason, long status = 0, std::string reply = {},
                           std::string kind = {}) {
    outcome.result = UploadOutcome::Result::refused;
    outcome.failure = {text_for_people(reason, 0), status, platform_reply_line(reply),
                       std::move(kind)};
  };
  try {
    if (attempts_ != nullptr) attempts_->attempting(job);
    outcome.sent_sha256 = upload_(job);
    outcome.result = UploadOutcome::Result::accepted;
  } catch (const ExportChanged&) {
    outcome.result = UploadOutcome::Result::changed;
  } catch (const TransferError& e) {
    if (e.cause() == TransferError::Cause::dropped_on_wake) {
      outcome.result = UploadOutcome::Result::abandoned;
      outcome.again_at_once = true;
    } else {
      refused(e.what(), e.status(), e.reply(), std::string(kind_name(e.kind())));
    }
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
