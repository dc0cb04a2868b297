#include "agent/config/pause_switch.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <chrono>

#include "agent/platform/files/files.h"

namespace bridge {

PauseSwitch::PauseSwitch(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty() || !file_identity(file_, Links::refuse)) return;
  try {
    const auto value = boost::json::parse(read_file(file_, 4096));
    const auto* paused = value.is_object() ? value.as_object().if_contains("paused") : nullptr;
    if (paused == nullptr || !paused->is_bool()) {
      load_error_ = "\"paused\" is not true or false";
      return;
    }
    paused_ = paused->get_bool();
  } catch (const std::exception& e) {
    load_error_ = e.what();
  }
}

void PauseSwitch::set_paused(bool paused) {
  std::vector<std::function<void(bool)>> listeners;
  {
    MutexLock lock(mutex_);
    if (paused_.load() == paused) return;
    if (!file_.empty()) write_json_file(file_, boost::json::object{{"paused", paused}});
    paused_ = paused;
    listeners = listeners_;
  }
  changed_.notify_all();
  for (const auto& listener : listeners) listener(paused);
}

void PauseSwitch::on_change(std::function<void(bool)> listener) {
  MutexLock lock(mutex_);
  listeners_.push_back(std::move(listener));
}

bool PauseSwitch::wait_while_paused(const std::atomic<bool>& abandon) const {
  MutexLock lock(mutex_);
  // The abandon flag has no way to wake this wait: it is looked at in slices.
  while (paused_.load() && !abandon.load()) {
    lock.wait_for(changed_, std::chrono::milliseconds(100));
  }
  return !abandon.load();
}

}  // namespace bridge
