// The client's rules (redirects, origins, credentials, user information, stalls) against the
// system's transport and real servers on 127.0.0.1: libcurl here, WinHTTP in the Windows
// build under Wine. One table of cases for both.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/text.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/system/system.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;

// What a server answers on one path. `location` may hold "{A}" and "{B}", the two servers'
// "127.0.0.1:<port>".
struct Answer {
  int status = 200;
  std::string location;
  std::string body;
  HeaderLines headers;
  // Ends the connection after this many bytes of the body (the head announces them all).
  std::optional<std::size_t> cut_after;
  // Sends the head and then ten bytes every 100 ms (a trickle), or nothing at all (silent).
  bool trickle = false;
  bool silent = false;
  // Stops for two seconds after this many bytes of the body, then sends the rest.
  std::optional<std::size_t> pause_after;
};

struct Seen {
  std::string server;  // "A" or "B"
  std::string method;
  std::string target;
  HeaderLines headers;
  std::size_t body_length = 0;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (equals_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
  }
};

// A server on 127.0.0.1 that answers each connection's one request from its table, one
// connection at a time, and records what it was asked.
class ScriptedServer final {
 public:
  ScriptedServer(std::string name, std::vector<Seen>& seen, std::mutex& mutex)
      : name_(std::move(name)),
        seen_(seen),
        mutex_(mutex),
        acceptor_(context_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    // A connection of its own wakes the accept (closing the socket does not everywhere).
    boost::system::error_code ignored;
    tcp::socket waker(context_);
    waker.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string authority() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void answer(const std::string& target, Answer answer) { answers_[target] = std::move(answer); }
  std::map<std::string, std::string> places;  // "{A}", "{B}" -> authority

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket socket(context_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      handle(socket);
    }
  }

  void handle(tcp::socket& socket) {
    boost::system::error_code ec;
    net::streambuf buffer;
    const auto head_end = net::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(net::buffers_begin(buffer.data()),
                     net::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_end));
    buffer.consume(head_end);
    Seen seen;
    seen.server = name_;
    const auto line_end = head.find("\r\n");
    const auto request_line = head.substr(0, line_end);
    const auto space = request_line.find(' ');
    seen.method = request_line.substr(0, space);
    seen.target = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
    for (auto at = line_end + 2; at < head.size();) {
      const auto end = head.find("\r\n", at);
      const auto line = head.substr(at, end - at);
      at = end + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      seen.headers.emplace_back(line.substr(0, colon),
                                std::string(trim_ascii_space(line.substr(colon + 1))));
    }
    if (const auto length = seen.header("Content-Length")) {
      const auto want = std::stoull(*length);
      const auto have = buffer.size();
      if (want > have) net::read(socket, buffer, net::transfer_exactly(want - have), ec);
      seen.body_length = static_cast<std::size_t>(want);
    }
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    const auto found = answers_.find(seen.target);
    Answer answer;
    if (found != answers_.end()) {
      answer = found->second;
    } else {
      answer.status = 404;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
    if (!answer.location.empty()) {
      auto location = answer.location;
      for (const auto& [place, authority] : places) {
        for (auto at = location.find(place); at != std::string::npos; at = location.find(place)) {
          location.replace(at, place.size(), authority);
        }
      }
      reply += "Location: " + location + "\r\n";
    }
    for (const auto& [name, value] : answer.headers) reply += name + ": " + value + "\r\n";
    reply += "Content-Length: " +
             std::to_string(answer.trickle || answer.silent ? 1000000 : answer.body.size()) +
             "\r\nConnection: close\r\n\r\n";
    net::write(socket, net::buffer(reply), ec);
    if (answer.trickle || answer.silent) {
      // Bounded, so that a client that never gives up still lets the test end.
      for (int sent = 0; !ec && !stop_ && sent < 50; ++sent) {
        if (answer.trickle) net::write(socket, net::buffer("0123456789", 10), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return;
    }
    const auto size = std::min(answer.body.size(), answer.cut_after.value_or(answer.body.size()));
    const auto first = std::min(size, answer.pause_after.value_or(size));
    net::write(socket, net::buffer(answer.body.data(), first), ec);
    if (first < size) {
      // libcurl looks at an idle transfer about once a second: long enough for it to notice.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      net::write(socket, net::buffer(answer.body.data() + first, size - first), ec);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::string name_;
  std::vector<Seen>& seen_;
  std::mutex& mutex_;
  net::io_context context_;
  tcp::acceptor acceptor_;
  std::map<std::string, Answer> answers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HttpClientTest : public test_support::ScratchTest {
 protected:
  HttpClientTest() : a_("A", seen_, mutex_), b_("B", seen_, mutex_) {
    const auto port_a = a_.authority().substr(a_.authority().find(':') + 1);
    for (auto* server : {&a_, &b_}) {
      server->places = {{"{A}", a_.authority()}, {"{B}", b_.authority()}, {"{PORT_A}", port_a}};
    }
  }

  std::string url(const std::string& text) const {
    auto out = text;
    for (const auto& [place, authority] : a_.places) {
      for (auto at = out.find(place); at != std::string::npos; at = out.find(place)) {
        out.replace(at, place.size(), authority);
      }
    }
    return out;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // GETs `start` with a bearer and returns the body, or the failure's text.
  std::string get(const std::string& start, const TransferLimits& limits = {}) {
    SystemHttpTransport transport;
    std::string body;
    HttpClient(transport).get(
        url(start), {{"Authorization", "Bearer secret", true}},
        [&](const HttpResponseHead&) -> BodySink {
          return [&](const char* data, std::size_t size) { body.append(data, size); };
        },
        limits);
    return body;
  }

  std::mutex mutex_;
  std::vector<Seen> seen_;
  ScriptedServer a_;
  ScriptedServer b_;
};

Answer redirect(int status, const std::string& location) {
  Answer answer;
  answer.status = status;
  answer.location = location;
  return answer;
}

Answer failing(int status) {
  Answer answer;
  answer.status = status;
  answer.body = "no";
  return answer;
}

Answer body(const std::string& text) {
  Answer answer;
  answer.body = text;
  return answer;
}

// One hop as a server saw it: which server, which path, whether the bearer came along.
struct Hop {
  std::string server;
  std::string target;
  bool bearer;
  bool operator==(const Hop&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Hop& hop) {
  return out << hop.server << hop.target << (hop.bearer ? "+bearer" : "");
}

TEST_F(HttpClientTest, RedirectChainsOfADownloadFollowTheOriginRules) {
  const struct {
    const char* label;
    const char* start;
    std::vector<std::pair<std::string, Answer>> a, b;
    std::vector<Hop> hops;
    const char* outcome;  // the body, or a piece of the failure's text
  } cases[] = {
      {"302 on the same origin keeps the bearer",
       "http://{A}/s",
       {{"/s", redirect(302, "/f")}, {"/f", body("ok")}},
       {},
       {{"A", "/s", true}, {"A", "/f", true}},
       "ok"},
      {"301 to another port drops it",
       "http://{A}/s",
       {{"/s", redirect(301, "http://{B}/f")}},
       {{"/f", body("ok")}},
       {{"A", "/s", true}, {"B", "/f", false}},
       "ok"},
      {"303, relative to the folder",
       "http://{A}/m/s",
       {{"/m/s", redirect(303, "f?x=1")}, {"/m/f?x=1", body("ok")}},
       {},
       {{"A", "/m/s", true}, {"A", "/m/f?x=1", true}},
       "ok"},
      {"307 and 308 are followed by a GET",
       "http://{A}/s",
       {{"/s", redirect(307, "/t")}, {"/t", redirect(308, "/f")}, {"/f", body("ok")}},
       {},
       {{"A", "/s", true}, {"A", "/t", true}, {"A", "/f", true}},
       "ok"},
      {"back on the first origin, the bearer comes again",
       "http://{A}/s",
       {{"/s", redirect(302, "http://{B}/x")}, {"/f", body("ok")}},
       {{"/x", redirect(302, "http://{A}/f")}},
       {{"A", "/s", true}, {"B", "/x", false}, {"A", "/f", true}},
       "ok"},
      {"another host name for the same address is another origin",
       "http://{A}/s",
       {{"/s", redirect(302, "http://localhost:{PORT_A}/f")}, {"/f", body("ok")}},
       {},
       {{"A", "/s", true}, {"A", "/f", false}},
       "ok"},
      {"user information that looks like the origin",
       "http://{A}/s",
       {{"/s", redirect(302, "http://{A}@{B}/f")}},
       {{"/f", body("ok")}},
       {{"A", "/s", true}, {"B", "/f", false}},
       "ok"},
      {"user information in the first URL is never sent",
       "http://user:pw@{A}/s",
       {{"/s", body("ok")}},
       {},
       {{"A", "/s", true}},
       "ok"},
      {"a name with spaces and CJK letters goes percent-encoded",
       "http://{A}/第1集 v2.mp4",
       {{"/%E7%AC%AC1%E9%9B%86%20v2.mp4", body("ok")}},
       {},
       {{"A", "/%E7%AC%AC1%E9%9B%86%20v2.mp4", true}},
       "ok"},
      {"a fragment stays home",
       "http://{A}/s#part",
       {{"/s", body("ok")}},
       {},
       {{"A", "/s", true}},
       "ok"},
      {"a redirect to another scheme fails",
       "http://{A}/s",
       {{"/s", redirect(302, "file:///etc/hostname")}},
       {},
       {{"A", "/s", true}},
       "unsupported address"},
      {"a redirect without a location fails",
       "http://{A}/s",
       {{"/s", redirect(302, "")}},
       {},
       {{"A", "/s", true}},
       "without a location"},
      {"a status other than 2xx fails with it",
       "http://{A}/s",
       {{"/s", redirect(302, "/f")}, {"/f", failing(404)}},
       {},
       {{"A", "/s", true}, {"A", "/f", true}},
       "HTTP status 404"},
  };
  for (const auto& c : cases) {
    seen_.clear();
    for (const auto& [target, answer] : c.a) a_.answer(target, answer);
    for (const auto& [target, answer] : c.b) b_.answer(target, answer);
    std::string outcome;
    try {
      outcome = get(c.start);
    } catch (const TransferError& e) {
      outcome = e.what();
    }
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.label << ": " << outcome;
    std::vector<Hop> hops;
    for (const auto& hop : seen()) {
      EXPECT_EQ(hop.method, "GET") << c.label;
      const auto authorization = hop.header("Authorization");
      EXPECT_TRUE(!authorization || *authorization == "Bearer secret")
          << c.label << ": user information became " << *authorization;
      hops.push_back({hop.server, hop.target, authorization.has_value()});
    }
    EXPECT_EQ(hops, c.hops) << c.label;
  }
}

TEST_F(HttpClientTest, AnEndlessRedirectLoopEndsAfterTenHops) {
  a_.answer("/s", redirect(302, "/s"));
  EXPECT_THROW(get("http://{A}/s"), TransferError);
  EXPECT_EQ(seen().size(), static_cast<std::size_t>(kMaxRedirects + 1));
}

TEST_F(HttpClientTest, APostFollowsOnly301To303AndDropsCredentialsAcrossOrigins) {
  const auto file_path = dir_ / "export.mp4";
  test_support::write_bytes(file_path, std::string(4096, 'x'));
  const struct {
    const char* label;
    int status;
    const char* location;
    bool followed;
    bool credentials_on_second;
  } cases[] = {
      {"303 to another origin", 303, "http://{B}/after", true, false},
      {"302 on the same origin", 302, "/after", true, true},
      {"301 to another origin", 301, "http://{B}/after", true, false},
      {"307 is refused", 307, "/after", false, false},
      {"308 is refused", 308, "http://{B}/after", false, false},
  };
  for (const auto& c : cases) {
    seen_.clear();
    a_.answer("/return", redirect(c.status, c.location));
    a_.answer("/after", body("{}"));
    b_.answer("/after", body("{}"));
    InputFile file(file_path);
    SystemHttpTransport transport;
    const std::vector<HttpHeader> headers = {{"Authorization", "Bearer token", true},
                                             {"X-Jianying-Handoff-Token", "token", true},
                                             {"Content-Type", "video/*"},
                                             {"Content-Length", "4096"}};
    bool ok = true;
    try {
      HttpClient(transport).post_file(url("http://{A}/return"), headers, file, {});
    } catch (const TransferError& e) {
      ok = false;
      EXPECT_EQ(e.status(), c.status) << c.label;
    }
    EXPECT_EQ(ok, c.followed) << c.label;
    const auto hops = seen();
    ASSERT_EQ(hops.size(), c.followed ? 2u : 1u) << c.label;
    EXPECT_EQ(hops[0].method, "POST") << c.label;
    EXPECT_EQ(hops[0].body_length, 4096u) << c.label;
    if (!c.followed) continue;
    EXPECT_EQ(hops[1].method, "GET") << c.label;
    EXPECT_EQ(hops[1].body_length, 0u) << c.label;
    EXPECT_FALSE(hops[1].header("Content-Type")) << c.label;
    EXPECT_EQ(hops[1].header("Authorization").has_value(), c.credentials_on_second) << c.label;
    EXPECT_EQ(hops[1].header("X-Jianying-Handoff-Token").has_value(), c.credentials_on_second)
        << c.label;
  }
}

// What the request line names: an address without a path asks for "/", user information
// and the fragment never leave, the query as written.
TEST_F(HttpClientTest, TheRequestLineIsTheAddressAsSent) {
  a_.answer("/", body("root"));
  a_.answer("/?q=1", body("query"));
  a_.answer("/a%20b/%E9%95%9C", body("path"));
  const struct {
    const char* address;
    const char* target;
  } cases[] = {
      {"http://{A}", "/"},
      {"http://user:pass@{A}", "/"},
      {"http://{A}?q=1", "/?q=1"},
      {"http://{A}#part", "/"},
      {"http://{A}/a b/\xe9\x95\x9c", "/a%20b/%E9%95%9C"},
  };
  for (const auto& c : cases) {
    get(c.address);
    EXPECT_EQ(seen().back().target, c.target) << c.address;
  }
}

TEST_F(HttpClientTest, RangesAndValidatorsPassBothWays) {
  Answer part = body("6789");
  part.status = 206;
  part.headers = {{"Content-Range", "bytes 6-9/10"}, {"etag", "\"v1\""}};
  a_.answer("/clip", part);
  SystemHttpTransport transport;
  TransferCounter counter;
  TransferLimits limits;
  limits.counter = &counter;
  HttpResponseHead head;
  std::string got;
  HttpClient(transport).get(
      url("http://{A}/clip"), {{"Range", "bytes=6-"}, {"If-Range", "\"v1\""}},
      [&](const HttpResponseHead& h) -> BodySink {
        head = h;
        return [&](const char* data, std::size_t size) { got.append(data, size); };
      },
      limits);
  EXPECT_EQ(got, "6789");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("ETag"), "\"v1\"");
  EXPECT_EQ(head.content_length(), 4);
  EXPECT_EQ(counter.done.load(), 10) << "a part counts from where it begins";
  EXPECT_EQ(counter.total.load(), 10);
  const auto request = seen().at(0);
  EXPECT_EQ(request.header("Range"), "bytes=6-");
  EXPECT_EQ(request.header("If-Range"), "\"v1\"");
}

// A body that stops coming for a while is told to its sink as an empty piece, between the
// bytes before and after the pause, so that a file holding bytes back can put them away.
TEST_F(HttpClientTest, APauseInTheBodyIsToldAsAnEmptyPiece) {
  if (kIsWindows) GTEST_SKIP() << "WinHTTP's transport tells no pause; nothing there holds back";
  Answer paused = body(std::string(300000, 'p') + std::string(200000, 'q'));
  paused.pause_after = 300000;
  a_.answer("/clip", paused);
  SystemHttpTransport transport;
  std::string got;
  std::vector<std::size_t> before_pauses;  // bytes received when each empty piece came
  HttpClient(transport).get(url("http://{A}/clip"), {},
                            [&](const HttpResponseHead&) -> BodySink {
                              return [&](const char* data, std::size_t size) {
                                if (size == 0) before_pauses.push_back(got.size());
                                got.append(data, size);
                              };
                            },
                            {});
  EXPECT_TRUE(got == paused.body) << "the body came out changed";
  EXPECT_EQ(before_pauses, std::vector<std::size_t>{300000})
      << "one pause, where the server paused";
}

TEST_F(HttpClientTest, ABodyCutShortIsALostConnection) {
  Answer cut = body(std::string(100000, 'x'));
  cut.cut_after = 30000;
  a_.answer("/clip", cut);
  try {
    get("http://{A}/clip");
    ADD_FAILURE() << "a body cut short was taken as whole";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.cause(), TransferError::Cause::connection_lost) << e.what();
  }
}

TEST_F(HttpClientTest, ASilentOrTricklingSenderIsGivenUp) {
  const struct {
    const char* label;
    bool trickle;
  } cases[] = {{"silent after the head", false}, {"ten bytes every 100 ms", true}};
  for (const auto& c : cases) {
    if (kIsWindows && c.trickle) {
      // Wine cannot cut a running synchronous WinHTTP read short; the rule is the same code.
      continue;
    }
    Answer answer;
    answer.trickle = c.trickle;
    answer.silent = !c.trickle;
    a_.answer("/clip", answer);
    // A floor of 1 KiB/s judged over 2 s instead of 120 s.
    const TransferLimits limits{2, 1024, nullptr};
    const auto target = dir_ / "clip.mp4";
    try {
      http_download(
          url("http://{A}/clip"), "",
          [&](std::optional<std::int64_t>) { return std::make_unique<NewFile>(target); }, limits);
      ADD_FAILURE() << c.label << ": a stalled transfer went on";
    } catch (const TransferError& e) {
      // Told to people as no answer in time, not as a failure of no kind.
      EXPECT_EQ(e.kind(), TransferError::Kind::timed_out) << c.label << ": " << e.what();
      // Under Wine the silent read ends by WinHTTP's own receive time-out before the rule's
      // look can cut it short; the kind is the same.
      if (!kIsWindows) {
        EXPECT_EQ(e.cause(), TransferError::Cause::given_up) << c.label;
      }
    }
    EXPECT_TRUE(fs::is_empty(dir_)) << c.label << ": a partial download was left behind";
  }
}

TEST_F(HttpClientTest, ACancelGivesTheTransferUp) {
  Answer answer;
  answer.silent = true;
  a_.answer("/clip", answer);
  std::atomic<bool> cancel{true};
  TransferLimits limits;
  limits.cancel = &cancel;
  try {
    get("http://{A}/clip", limits);
    ADD_FAILURE() << "a cancelled transfer went on";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.cause(), TransferError::Cause::given_up) << e.what();
    // A cancel is no failure of the network: it is told by no kind of one.
    EXPECT_EQ(e.kind(), TransferError::Kind::other) << e.what();
  }
}

// A body held to a shared limit below the stall floor: the time spent waiting for the limit is
// not counted against it, so it comes in whole, at the limit's pace.
TEST_F(HttpClientTest, ABodyHeldBackByALimitIsNoStall) {
  const std::string text(12 << 10, 'x');
  a_.answer("/clip", body(text));
  Bandwidth bandwidth;
  bandwidth.download.set(4 << 10, steady_seconds());
  SystemHttpTransport transport(system_clock(), &bandwidth);
  std::string got;
  const double began = steady_seconds();
  // A floor of 8 KiB/s over 2 s: twice what the limit lets through.
  HttpClient(transport).get(
      url("http://{A}/clip"), {},
      [&](const HttpResponseHead&) -> BodySink {
        return [&](const char* data, std::size_t size) { got.append(data, size); };
      },
      TransferLimits{2, 8 << 10, nullptr});
  EXPECT_EQ(got, text);
  // 12 KiB at 4 KiB/s: about three seconds, the limit's saved-up eighth of a second less.
  EXPECT_GE(steady_seconds() - began, 2.5);
}

// Each read a minute after the one before, so that a whole stall window passes in a few looks.
class LeapingClock final : public Clock {
 public:
  double wall_seconds() const override { return 1765432100.0 + steady_seconds(); }
  double steady_seconds() const override { return 60.0 * static_cast<double>(++reads_); }

 private:
  mutable std::atomic<long> reads_{0};
};

TEST_F(HttpClientTest, AStallIsJudgedByTheClientsClock) {
  // Wine cannot cut a running synchronous WinHTTP read short: the read ends with the server's
  // silence, as a body cut short. The rule is the same code.
  if (kIsWindows) GTEST_SKIP() << "the give-up cannot end a read under Wine";
  Answer answer;
  answer.silent = true;
  a_.answer("/clip", answer);
  const LeapingClock clock;
  SystemHttpTransport transport;
  try {
    // The default limits: a byte a second over 120 s, which the real clock would take two
    // minutes to judge; the silent server gives up after five seconds.
    HttpClient(transport, clock)
        .get(url("http://{A}/clip"), {},
             [](const HttpResponseHead&) -> BodySink { return [](const char*, std::size_t) {}; },
             {});
    ADD_FAILURE() << "a stalled transfer went on";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.cause(), TransferError::Cause::given_up) << e.what();
    EXPECT_NE(std::string(e.what()).find("slower than"), std::string::npos) << e.what();
    EXPECT_EQ(e.kind(), TransferError::Kind::timed_out) << e.what();
  }
}

// One encoding for names in a return's path and headers (nothing but the unreserved kept)
// and for addresses put on the wire (reserved characters and escapes kept as they are).
TEST(PercentEncode, KeepsTheUnreservedAndWhatItIsToldTo) {
  const struct {
    std::string_view text, also_safe, encoded;
  } cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d=e&f#g%", "", "a%20b%2Fc%3Fd%3De%26f%23g%25"},
      {"片 名.mp4", "/", "%E7%89%87%20%E5%90%8D.mp4"},
      {"dir/clip(1).mp4", "/", "dir/clip%281%29.mp4"},
      {"http://h/a b?x=%41#f", ":/?#[]@!$&'()*+,;=%", "http://h/a%20b?x=%41#f"},
      {std::string_view("\0\x7F<>", 4), "", "%00%7F%3C%3E"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.also_safe), c.encoded) << c.text;
}

// Origins are compared on addresses as they are sent: a platform's own file whose path holds
// a space or a Chinese name is still the platform's.
TEST(HttpOrigin, IsTheOriginOfTheAddressAsSent) {
  const struct {
    std::string_view url, origin;
  } cases[] = {
      {"https://Platform.Example/media/clip.mp4", "https://platform.example"},
      {"https://platform.example/media/a b/\xE9\x95\x9C\xE5\xA4\xB4 1.mp4",
       "https://platform.example"},
      {"http://127.0.0.1:8080/x y?token=a b#f g", "http://127.0.0.1:8080"},
      {"HTTPS://user:pw@platform.example:443/a", "https://platform.example:443"},
      {"https://platform.example", "https://platform.example"},
      {"https://[::1]:9/a", "https://[::1]:9"},
      {"/media/clip.mp4", ""},
      {"platform.example/a", ""},
      {"file:///tmp/a b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http_origin(c.url), c.origin) << c.url;
  EXPECT_EQ(url_as_sent("https://h/a b/\xE7\x89\x87?q=%41"), "https://h/a%20b/%E7%89%87?q=%41");
}

TEST(WithoutUserInformation, LeavesTheRestOfTheAddressAsItIs) {
  const struct {
    std::string_view url, shown;
  } cases[] = {
      {"https://user:pw@platform.example/base/", "https://platform.example/base/"},
      {"https://a@b@platform.example:8443", "https://platform.example:8443"},
      {"https://platform.example/p?q=a@b#x@y", "https://platform.example/p?q=a@b#x@y"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"", ""},
      {"not a url @ all", "not a url @ all"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_user_information(c.url), c.shown) << c.url;
}

TEST(ContentRange, ReadsOnlyTheBytesForm) {
  const struct {
    const char* text;
    std::optional<std::int64_t> first, complete;
  } cases[] = {
      {"bytes 0-9/10", 0, 10},
      {"bytes 5-9/*", 5, std::nullopt},
      {"Bytes 100-199/1000", 100, 1000},
      {"bytes */10", std::nullopt, std::nullopt},
      {"bytes 9-5/10", std::nullopt, std::nullopt},
      {"bytes 0-9/9", std::nullopt, std::nullopt},
      {"items 0-9/10", std::nullopt, std::nullopt},
      {"bytes -1-9/10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto range = parse_content_range(c.text);
    EXPECT_EQ(range.has_value(), c.first.has_value()) << c.text;
    if (!range || !c.first) continue;
    EXPECT_EQ(range->first, *c.first) << c.text;
    EXPECT_EQ(range->complete, c.complete) << c.text;
  }
}

}  // namespace
}  // namespace bridge
