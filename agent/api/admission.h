#pragma once
// Bounds what clients can hold: at most max_connections connections and kBodyBudget bytes of
// partly received bodies. When either is exhausted, room is made by closing the connection
// that has waited longest for its request to arrive, so a flood of slow clients cannot lock
// out the page that needs the bridge now. Connections whose request is complete (a creation
// downloading its source) are never closed to make room. Thread-safe: the listening thread
// admits, connection threads report on their own connection.

#include <cstddef>
#include <list>
#include <memory>

#include "agent/common/mutex.h"

namespace bridge {

class Connection;

class Admission final {
 public:
  static constexpr std::size_t kBodyBudget = 32u << 20;

  // Half the descriptors stay for the files and transfers of the requests being served.
  explicit Admission(std::size_t descriptor_limit);

  // Takes in a new connection; false when every connection is busy with its request.
  bool admit(const std::shared_ptr<Connection>& connection) EXCLUDES(mutex_);

  // Makes room for `size` bytes of body; false when the connection was closed to make room
  // for another, or no room can be made.
  bool reserve_body(Connection& connection, std::size_t size) EXCLUDES(mutex_);

  // The whole request has arrived: from now on the connection is never closed to make room.
  // False when it already was.
  bool request_received(Connection& connection) EXCLUDES(mutex_);

  // The connection has ended; its place and its body's bytes are free again.
  void finished(const std::shared_ptr<Connection>& connection) EXCLUDES(mutex_);

  // Frees descriptors when the system has none left (its limit was lowered under us), a few
  // at a time so that accepting keeps pace with a flood.
  void make_room() EXCLUDES(mutex_);

  // Interrupts every connection, and admits none from now on.
  void interrupt_all() EXCLUDES(mutex_);

 private:
  // Closes the connection that has waited longest for its request, other than `spare`, and
  // with `holding_body` only one that holds body bytes; false when there is none.
  bool evict_oldest(const Connection* spare, bool holding_body) REQUIRES(mutex_);
  void release_body(Connection& connection) REQUIRES(mutex_);

  const std::size_t max_connections_;
  Mutex mutex_;
  // In the order they were accepted.
  std::list<std::shared_ptr<Connection>> live_ GUARDED_BY(mutex_);
  // Live and not closed to make room.
  std::size_t admitted_ GUARDED_BY(mutex_) = 0;
  std::size_t body_bytes_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
};

}  // namespace bridge
