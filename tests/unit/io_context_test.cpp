// What the bridge relies on from asio wherever it runs: an io_context that used a timer takes
// every thread it started with it. On Windows the timer runs on a thread of asio's own; a
// build that started it as one kind of thread and joined it as another left it running.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <thread>

#include "agent/platform/system/inspect.h"

namespace bridge {
namespace {

TEST(IoContext, TakesItsTimerThreadWithIt) {
  const auto before = thread_names().size();
  for (int round = 0; round < 3; ++round) {
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(5));
    bool fired = false;
    timer.async_wait([&fired](const boost::system::error_code& e) { fired = !e; });
    io.run();
    EXPECT_TRUE(fired);
  }
  // A thread that ends is gone from the list a moment later, not necessarily at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_names().size() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(thread_names().size(), before);
}

}  // namespace
}  // namespace bridge
