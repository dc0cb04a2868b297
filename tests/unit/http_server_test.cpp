// The server's parts that need no client: the reply's bytes and date, and Admission's rule of
// which connection makes room for another.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent/api/admission.h"
#include "agent/api/http_connection.h"
#include "agent/api/http_reply.h"
#include "agent/common/product.h"

namespace bridge {
namespace {

TEST(HttpReply, DateIsTheImfFixdateOfTheWholeSecond) {
  const struct {
    const char* label;
    double seconds;
    const char* date;
  } cases[] = {
      {"the epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"the fraction is dropped, not rounded", 59.999, "Thu, 01 Jan 1970 00:00:59 GMT"},
      {"a leap day", 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {"the last second of a year", 1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {"the first of the next", 1798761600.5, "Fri, 01 Jan 2027 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_date(c.seconds), c.date) << c.label;
}

TEST(HttpReply, StatusLineServerAndDateComeBeforeTheHandlersHeaders) {
  HttpResponse response;
  response.status = 404;
  response.headers = {{"Content-Type", "application/json"}, {"Content-Length", "2"}};
  response.body = "{}";
  const std::string head = "HTTP/1.0 404 Not Found\r\nServer: tevak-jianying-bridge/" +
                           std::string(BRIDGE_VERSION) +
                           "\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Type: "
                           "application/json\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(serialize_reply(response, 0), head + "{}");
  response.omit_body = true;
  EXPECT_EQ(serialize_reply(response, 0), head) << "a reply to HEAD carries no body";
}

class AdmissionTest : public ::testing::Test {
 protected:
  // A connection that was never connected: Admission only counts and interrupts it.
  std::shared_ptr<Connection> connection() {
    boost::asio::ip::tcp::socket socket(context_);
    socket.open(boost::asio::ip::tcp::v4());
    return std::make_shared<Connection>(std::move(socket), clock_);
  }

  boost::asio::io_context context_;
  SystemClock clock_;
  // With few descriptors, the fewest connections: 16.
  Admission admission_{0};
  static constexpr std::size_t kRoom = 16;
};

TEST_F(AdmissionTest, WhenFullTheLongestWaitingMakesRoomButNeverOneWhoseRequestArrived) {
  std::vector<std::shared_ptr<Connection>> admitted;
  for (std::size_t i = 0; i < kRoom; ++i) {
    admitted.push_back(connection());
    ASSERT_TRUE(admission_.admit(admitted.back())) << i;
  }
  // The first has its request; the second still waits for its own, and goes.
  ASSERT_TRUE(admission_.request_received(*admitted[0]));
  const auto late = connection();
  EXPECT_TRUE(admission_.admit(late));
  EXPECT_FALSE(admission_.request_received(*admitted[1])) << "closed to make room";
  EXPECT_TRUE(admission_.request_received(*admitted[2])) << "only one made room";

  // Every one busy with its request: none is closed for a newcomer.
  for (std::size_t i = 3; i < kRoom; ++i) ASSERT_TRUE(admission_.request_received(*admitted[i]));
  ASSERT_TRUE(admission_.request_received(*late));
  EXPECT_FALSE(admission_.admit(connection()));
  // One that ends frees its place.
  admission_.finished(admitted[0]);
  EXPECT_TRUE(admission_.admit(connection()));
}

TEST_F(AdmissionTest, BodiesShareOneBudgetAndTheOldestHolderMakesRoom) {
  const auto first = connection(), second = connection(), third = connection();
  for (const auto& c : {first, second, third}) ASSERT_TRUE(admission_.admit(c));
  ASSERT_TRUE(admission_.reserve_body(*first, Admission::kBodyBudget));
  // A connection that holds no body bytes is not closed for a body's sake.
  ASSERT_TRUE(admission_.reserve_body(*second, 1));
  EXPECT_FALSE(admission_.request_received(*first)) << "the oldest holder made room";
  EXPECT_TRUE(admission_.request_received(*third)) << "holding no body, it stayed";
  // A received request gives its body's bytes back.
  ASSERT_TRUE(admission_.request_received(*second));
  EXPECT_TRUE(admission_.reserve_body(*third, Admission::kBodyBudget));
}

TEST_F(AdmissionTest, AfterInterruptingAllNoneIsAdmitted) {
  const auto waiting = connection();
  ASSERT_TRUE(admission_.admit(waiting));
  admission_.interrupt_all();
  EXPECT_FALSE(admission_.admit(connection()));
  admission_.finished(waiting);
}

}  // namespace
}  // namespace bridge
