#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/common/errors.h"
#include "agent/platform/http_client.h"
#include "agent/platform/system.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;

// A server on 127.0.0.1 that announces a large body and then sends a few bytes now and then,
// as a sender that wants to hold the bridge's creation lock would.
class TricklingServer final {
 public:
  TricklingServer() : acceptor_(context_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingServer() {
    stop_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/clip.mp4";
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(context_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    net::streambuf request;
    net::read_until(socket, request, "\r\n\r\n", ec);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
    net::write(socket, net::buffer(head), ec);
    // Bounded, so that a client that never gives up still lets the test end.
    for (int sent = 0; !ec && !stop_ && sent < 300; ++sent) {
      net::write(socket, net::buffer("0123456789", 10), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  net::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HttpClientTest : public test_support::ScratchTest {};

TEST_F(HttpClientTest, TrickleBelowTheMinimumRateFailsAndLeavesNoFile) {
  if (kIsWindows) {
    // Wine cannot cut a synchronous WinHTTP read short; the rule is the same code there.
    GTEST_SKIP() << "a running WinHTTP read cannot be abandoned under Wine";
  }
  TricklingServer server;
  const auto target = dir_ / "clip.mp4";
  // 100 bytes a second against a floor of 1 KiB/s, judged over 2 s instead of 120 s.
  const TransferLimits limits{2, 1024, nullptr};
  EXPECT_THROW(
      http_download(
          server.url(), "",
          [&](std::optional<std::int64_t>) { return std::make_unique<NewFile>(target); }, limits),
      TransferError);
  EXPECT_TRUE(fs::is_empty(dir_)) << "a partial download was left behind";
}

}  // namespace
}  // namespace bridge
