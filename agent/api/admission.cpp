/*
 * Evicting marks a connection and interrupts it, with the counts kept under one mutex. Its place
 * and bytes are freed at once, but it stays in `live_` until `finished`, so the list can outgrow
 * `admitted_`. The connection learns of it when `reserve_body` or `request_received` returns
 * false.
 */
#include "agent/api/admission.h"

#include <algorithm>

#include "agent/api/http_connection.h"

namespace bridge {

// A limit of 1024 gives 256 connections, 100 gives 50, and 20 gives 16.
Admission::Admission(std::size_t descriptor_limit)
    : max_connections_(std::clamp<std::size_t>(descriptor_limit / 2, 16, 256)) {}

bool Admission::admit(const std::shared_ptr<Connection>& connection) {
  MutexLock lock(mutex_);
  if (closing_) return false;
  if (admitted_ >= max_connections_ && !evict_oldest(nullptr, false)) return false;
  live_.push_back(connection);
  ++admitted_;
  return true;
}

bool Admission::reserve_body(Connection& connection, std::size_t size) {
  MutexLock lock(mutex_);
  // Each eviction lowers `body_bytes_`, until `size` fits or no other receiving connection holds
  // bytes.
  while (!connection.evicted_ && body_bytes_ + size > kBodyBudget) {
    if (!evict_oldest(&connection, true)) return false;
  }
  if (connection.evicted_) return false;
  body_bytes_ += size;
  connection.body_reserved_ = size;
  return true;
}

bool Admission::request_received(Connection& connection) {
  MutexLock lock(mutex_);
  release_body(connection);
  connection.receiving_ = false;
  return !connection.evicted_;
}

void Admission::finished(const std::shared_ptr<Connection>& connection) {
  MutexLock lock(mutex_);
  release_body(*connection);
  // Eviction has already lowered the count for this one.
  if (!connection->evicted_) --admitted_;
  live_.remove(connection);
}

void Admission::make_room() {
  MutexLock lock(mutex_);
  for (int i = 0; i < 16 && evict_oldest(nullptr, false); ++i) {
  }
}

void Admission::interrupt_all() {
  MutexLock lock(mutex_);
  closing_ = true;
  for (auto& connection : live_) connection->interrupt();
}

bool Admission::evict_oldest(const Connection* spare, bool holding_body) {
  for (auto& connection : live_) {
    auto& c = *connection;
    if (&c == spare || c.evicted_ || !c.receiving_ || (holding_body && c.body_reserved_ == 0)) {
      continue;
    }
    c.evicted_ = true;
    --admitted_;
    release_body(c);
    c.interrupt();
    return true;
  }
  return false;
}

void Admission::release_body(Connection& connection) {
  // Zeroing the reservation lets `finished` call this again after `request_received` or an
  // eviction without subtracting twice.
  body_bytes_ -= connection.body_reserved_;
  connection.body_reserved_ = 0;
}

}  // namespace bridge
