#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/exports/digest_store.h"
#include "agent/exports/return_schedule.h"
#include "agent/exports/upload_pool.h"
#include "agent/exports/uploader.h"
#include "agent/platform/files/files.h"
#include "agent/platform/system/inspect.h"
#include "agent/service/bridge_service.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::write_bytes;

// Each retry is paced from the end of the attempt that failed (a platform that takes long to
// refuse does not shorten the pause), and quick attempts stay half a second apart even without
// a stability wait.
TEST(ReturnScheduleTest, RetriesArePacedFromTheEndOfTheAttemptThatFailed) {
  static const struct {
    const char* label;
    double stable;
    int earlier_attempts;  // failed before this one
    double sending;        // seconds from the attempt's beginning to its failure
    double pause;          // expected from the failure to the next attempt
  } cases[] = {
      {"no stability wait, a quick refusal", 0, 0, 0, 0.5},
      {"no stability wait, a slow refusal", 0, 1, 3, 0.5},
      {"a stability wait, a slow refusal", 2, 0, 3, 2},
      {"a stability wait below the floor", 0.1, 1, 0.2, 0.5},
      {"the first pause after the quick attempts", 0, 2, 40, 30},
      {"a later pause", 2, 5, 100, 300},
  };
  for (const auto& c : cases) {
    ReturnSchedule schedule;
    const fs::path path = "/exports/h1__a.mp4";
    const FileIdentity id{1, 2, 3, 4, 5, true, false};
    double now = 1000;
    for (int i = 0; i < c.earlier_attempts; ++i) {
      schedule.attempting(path, "h1", id, now, c.stable);
      schedule.failed(path, ReturnFailure{"refused", 503, {}}, now);
      now += 7200;
    }
    schedule.attempting(path, "h1", id, now, c.stable);
    const double ended = now + c.sending;
    const auto entry = schedule.failed(path, ReturnFailure{"refused", 503, {}}, ended);
    EXPECT_EQ(entry.attempts, c.earlier_attempts + 1) << c.label;
    EXPECT_DOUBLE_EQ(entry.next_attempt, ended + c.pause) << c.label;
    EXPECT_TRUE(schedule.due(ended + c.pause - 0.01).empty()) << c.label;
    EXPECT_EQ(schedule.due(ended + c.pause), std::vector<fs::path>{path}) << c.label;
  }
}

}  // namespace
}  // namespace bridge
