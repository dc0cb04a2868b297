// Sleep and wake: the bell, the clock watch that rings it, and what a ring does to a transfer
// under way (dropped and taken up at once) and to a stability wait (started afresh).

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/errors.h"
#include "agent/exports/readiness.h"
#include "agent/handoff/source_fetch.h"
#include "agent/platform/system/resume_bell.h"
#include "agent/platform/system/system.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;

// A clock a test moves by hand; `sleep` moves the wall clock alone, as a computer's sleep
// moves it where the steady clock stands still meanwhile (Linux).
class SleepingClock final : public Clock {
 public:
  double wall_seconds() const override { return wall_; }
  double steady_seconds() const override { return steady_; }
  void pass(double seconds) {
    wall_ += seconds;
    steady_ += seconds;
  }
  void sleep(double seconds) { wall_ += seconds; }

 private:
  double wall_ = 1765432100.0;
  double steady_ = 1000.0;
};

TEST(SleptBetween, TellsASleepFromTheClocksAlone) {
  const struct {
    const char* label;
    double wall_gap, steady_gap, tick;
    bool slept;
  } cases[] = {
      {"an ordinary tick", 5, 5, 5, false},
      {"a late tick of a busy system", 20, 20, 5, false},
      {"wall clock 30 s ahead: an adjustment, no sleep", 35, 5, 5, false},
      {"wall clock just over 30 s ahead (steady stood still)", 35.5, 5, 5, true},
      {"an hour asleep, steady stood still", 3605, 5, 5, true},
      {"an hour asleep, steady went on (the tick came an hour late)", 3605, 3605, 5, true},
      {"wall clock set back an hour", -3595, 5, 5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slept_between(c.wall_gap, c.steady_gap, c.tick), c.slept) << c.label;
  }
}

TEST(ResumeBell, CallsEachSubscriberOncePerWakeUntilItsSubscriptionGoes) {
  SleepingClock clock;
  ResumeBell bell(clock);
  int first = 0, second = 0;
  auto a = bell.subscribe([&] { ++first; });
  {
    const auto b = bell.subscribe([&] { ++second; });
    EXPECT_TRUE(bell.ring());
    // The same wake told again (Windows' second broadcast, the clock watch after it).
    clock.pass(ResumeBell::kMergeSeconds - 1);
    EXPECT_FALSE(bell.ring());
    EXPECT_EQ(bell.rings(), 1u);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
  }
  clock.pass(2);
  EXPECT_TRUE(bell.ring()) << "a wake after the merge window is a wake of its own";
  EXPECT_EQ(second, 1) << "a listener was called after its subscription went";
  auto moved = std::move(a);
  clock.pass(ResumeBell::kMergeSeconds);
  bell.ring();
  EXPECT_EQ(first, 3) << "a moved subscription still hears the bell";
  moved.reset();
  clock.pass(ResumeBell::kMergeSeconds);
  bell.ring();
  EXPECT_EQ(first, 3);
  EXPECT_EQ(bell.rings(), 4u);
}

TEST(ClockWatch, RingsWhenTheWallClockLeapsPastTheSteadyOne) {
  SleepingClock clock;
  ResumeBell bell(clock);
  ClockWatch watch(clock, bell, std::chrono::seconds(5), ClockWatch::Ticks::by_hand);
  const struct {
    const char* label;
    double passed, slept;
    bool rings;
  } looks[] = {
      {"five seconds on both clocks", 5, 0, false},
      {"a minute on both clocks (a look that came late)", 60, 0, false},
      {"a wall-clock step of 20 s", 5, 20, false},
      {"two minutes asleep", 5, 120, true},
      {"the next ordinary look", 15, 0, false},
      {"asleep again after the merge window", 5, 3600, true},
  };
  std::uint64_t rings = 0;
  for (const auto& look : looks) {
    clock.pass(look.passed);
    clock.sleep(look.slept);
    EXPECT_EQ(watch.look(), look.rings) << look.label;
    if (look.rings) ++rings;
    EXPECT_EQ(bell.rings(), rings) << look.label;
  }
}

TEST(ClockWatch, StopsAtOnceOnDestructionWhileTicking) {
  // A tick far longer than any test: the destructor must not wait it out.
  ResumeBell bell;
  const auto started = std::chrono::steady_clock::now();
  { ClockWatch watch(system_clock(), bell, std::chrono::hours(1)); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
  EXPECT_EQ(bell.rings(), 0u);
}

FileIdentity still_file() {
  FileIdentity id;
  id.size = 10;
  id.modified_ns = 5;
  id.regular = true;
  return id;
}

TEST(ReadinessAfterAWake, TheStabilityWaitStartsAfresh) {
  const struct {
    const char* label;
    bool woke;  // between the first look and the second
    bool ready_at_103, ready_at_104, ready_at_105_5;
  } cases[] = {
      {"no wake: ready once two seconds passed", false, true, true, true},
      {"a wake at 102.5: the two seconds run from the next look", true, false, false, true},
  };
  for (const auto& c : cases) {
    SleepingClock clock;
    ResumeBell bell(clock);
    const ReadinessPolicy policy(2.0, bell);
    ExportStanding standing;
    EXPECT_FALSE(policy.by_standing(standing, still_file(), false, 100).ready()) << c.label;
    if (c.woke) bell.ring();
    // Each look as the scanner makes it: a ready export is not looked at again.
    bool ready = policy.by_standing(standing, still_file(), false, 103).ready();
    EXPECT_EQ(ready, c.ready_at_103) << c.label;
    if (!ready) {
      ready = policy.by_standing(standing, still_file(), false, 104).ready();
      EXPECT_EQ(ready, c.ready_at_104) << c.label;
    }
    if (!ready) {
      EXPECT_EQ(policy.by_standing(standing, still_file(), false, 105.5).ready(), c.ready_at_105_5)
          << c.label;
    }
  }
}

// A server on 127.0.0.1 with one source that has a strong entity tag and byte ranges. A
// request for the whole source gets its head and first `stall_after` bytes, and then nothing
// (the connection stays open) until the server stops: a connection that died in a sleep. A
// request for the rest gets it at once.
class StallingServer final {
 public:
  StallingServer(std::string body, std::size_t stall_after)
      : body_(std::move(body)),
        stall_after_(stall_after),
        acceptor_(context_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    accepting_ = std::thread([this] { accept(); });
  }
  ~StallingServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    boost::system::error_code ignored;
    tcp::socket waker(context_);
    waker.connect(acceptor_.local_endpoint(), ignored);
    accepting_.join();
    for (auto& connection : connections_) connection.join();
  }
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/clip";
  }
  // The request heads seen so far, and whether the stall has begun.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  bool stalling() const {
    std::lock_guard lock(mutex_);
    return stalling_;
  }

 private:
  void accept() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(context_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      {
        std::lock_guard lock(mutex_);
        if (ec || stop_) return;
      }
      connections_.emplace_back([this, socket] { answer(*socket); });
    }
  }

  void answer(tcp::socket& socket) {
    boost::system::error_code ec;
    net::streambuf buffer;
    const auto end = net::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec) return;
    const std::string head(net::buffers_begin(buffer.data()),
                           net::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(end));
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    const auto range = head.find("Range: bytes=");
    if (range != std::string::npos) {
      const auto from = std::stoull(head.substr(range + 13));
      const std::string reply =
          "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes " +
          std::to_string(from) + "-" + std::to_string(body_.size() - 1) + "/" +
          std::to_string(body_.size()) +
          "\r\nContent-Length: " + std::to_string(body_.size() - from) +
          "\r\nConnection: close\r\n\r\n" + body_.substr(from);
      net::write(socket, net::buffer(reply), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nAccept-Ranges: bytes\r\n"
        "Content-Length: " +
        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
        body_.substr(0, stall_after_);
    net::write(socket, net::buffer(reply), ec);
    std::unique_lock lock(mutex_);
    stalling_ = true;
    // Bounded, so that a client that never gives up still lets the test end.
    changed_.wait_for(lock, std::chrono::minutes(5), [this] { return stop_; });
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  const std::string body_;
  const std::size_t stall_after_;
  net::io_context context_;
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool stalling_ = false;
  std::vector<std::string> heads_;
  std::thread accepting_;
  std::vector<std::thread> connections_;
};

using StalledDownload = test_support::ScratchTest;

template <typename Condition>
bool within(std::chrono::seconds limit, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(StalledDownload, IsTakenUpAtOnceWhenTheClockWatchSeesAWake) {
  // Wine cannot cut a running synchronous WinHTTP read short; the rule is the same code.
  if (kIsWindows) GTEST_SKIP() << "the drop cannot end a read under Wine";
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  const std::size_t cut = (1 << 20) + 123;
  auto server = std::make_unique<StallingServer>(body, cut);
  SystemHttpTransport transport;
  Activity activity{fs::path()};
  SleepingClock clock;
  const SourceFetch fetch(transport, activity, system_clock());
  fs::create_directories(dir_ / "source");
  const SourceRequest request{"h-1", server->url(), "", dir_ / "source" / "clip.mp4"};
  // A stall limit of ten minutes: a download resumed within the wait below was resumed by the
  // wake, not by its limit.
  const TransferLimits limits{600, 1, nullptr};
  std::atomic<bool> done{false};
  std::unique_ptr<NewFile> file;
  std::string failure;
  std::thread fetching([&] {
    try {
      file = fetch.fetch(
          request, [](std::optional<std::int64_t>) {}, limits);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });
  const bool stalled = within(std::chrono::seconds(30), [&] { return server->stalling() || done; });
  // The watch on the process's bell, which every transfer reads, as the service runs it.
  ClockWatch watch(clock, resume_bell(), std::chrono::seconds(5), ClockWatch::Ticks::by_hand);
  clock.pass(5);
  clock.sleep(600);
  const bool rang = watch.look();
  const bool resumed = within(std::chrono::seconds(60), [&] { return done.load(); });
  const auto heads = server->heads();
  // Its stop ends a connection still stalled, and with it the fetch.
  server.reset();
  fetching.join();
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(rang);
  EXPECT_TRUE(resumed) << "the stalled download waited for its stall limit";
  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_NE(file, nullptr);
  file->commit();
  EXPECT_EQ(test_support::read_bytes(request.target), body);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].find("Range:"), std::string::npos);
  EXPECT_NE(heads[1].find("Range: bytes=" + std::to_string(cut) + "-\r\n"), std::string::npos)
      << heads[1];
  EXPECT_NE(heads[1].find("If-Range: \"v1\"\r\n"), std::string::npos) << heads[1];
}

}  // namespace
}  // namespace bridge
