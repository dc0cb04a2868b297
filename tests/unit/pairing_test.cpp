#include "agent/pairing/pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent/common/text.h"
#include "agent/config/bridge_config.h"
#include "tests/unit/test_support.h"

namespace bridge {
namespace {

constexpr std::string_view kNew = "https://new.example";

// A pairing on a configuration file of its own, timed by a clock moved by hand; the events it
// logs and the notices it raises are kept for the test to look at.
class PairingTest : public test_support::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    BridgeConfig config;
    config.workspace_dir = path_to_utf8(dir_ / "workspace");
    config.allowed_origins = {"https://listed.example"};
    config.save(config_file());
    origins_ = std::make_unique<AllowedOrigins>(config);
    activity_ = std::make_unique<Activity>(std::filesystem::path(), clock_);
    activity_->set_listener([this](EventLevel, std::string_view name, const EventFields& fields) {
      events_.push_back(std::string(name) + " " + (fields.empty() ? "" : fields.front().value));
    });
    pairing_ = make_pairing();
  }

  std::unique_ptr<Pairing> make_pairing() {
    auto pairing = std::make_unique<Pairing>(*origins_, config_file(), dir_ / "paired.json",
                                             *activity_, clock_);
    pairing->on_notice([this](const PairingRequest& r) { notices_.push_back(r.origin); });
    return pairing;
  }

  std::filesystem::path config_file() const { return dir_ / "config.json"; }

  PairingRequest asked(std::string_view origin) {
    const auto ask = pairing_->ask(origin);
    EXPECT_EQ(ask.outcome, PairingAsk::Outcome::asked) << origin;
    return ask.request;
  }

  test_support::ManualClock clock_;
  std::unique_ptr<AllowedOrigins> origins_;
  std::unique_ptr<Activity> activity_;
  std::unique_ptr<Pairing> pairing_;
  std::vector<std::string> events_;
  std::vector<std::string> notices_;
};

TEST(PairingOrigins, OnlyHttpsAndThisComputersPagesMayAsk) {
  static const struct {
    std::string_view origin;
    bool may;
  } cases[] = {
      {"https://new.example", true},
      {"https://new.example/", true},  // a trailing slash is passed over
      {"https://a.b-c.example:8443", true},
      {"https://192.168.1.4", true},
      {"https://[::1]:9000", true},
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"http://127.0.0.1:65535", true},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:0", false},
      {"http://localhost:", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.10", false},
      {"http://[::1]:3000", false},
      {"http://new.example", false},
      {"https://", false},
      {"https://New.example", false},
      {"HTTPS://new.example", false},
      {"https://user@new.example", false},
      {"https://new.example/app", false},
      {"https://new.example?x", false},
      {"https://new.example#x", false},
      {"https://new..example", false},
      {"https://new.example:", false},
      {"https://new.example:99999", false},
      {"https://[::1", false},
      {"null", false},
      {"", false},
      {"file://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Pairing::may_ask(c.origin), c.may) << c.origin;
}

TEST_F(PairingTest, ARequestExpiresAfterFiveMinutesAndFreesItsPlace) {
  const auto first = asked(kNew);
  EXPECT_EQ(first.seconds_left, 300);
  clock_.advance(299.5);
  EXPECT_EQ(pairing_->pending().at(0).seconds_left, 1);
  EXPECT_EQ(pairing_->ask(kNew).request.id, first.id) << "still the same request";
  clock_.advance(0.5);
  EXPECT_TRUE(pairing_->pending().empty());
  EXPECT_EQ(pairing_->state_for(first.id, kNew), PairingState::expired);
  const auto late = pairing_->decide(first.id, true);
  EXPECT_EQ(late.outcome, PairingDecided::Outcome::not_pending);
  EXPECT_EQ(late.request.state, PairingState::expired);
  EXPECT_FALSE(origins_->allows(kNew));
  // The origin may ask again at once: a new request with a new code.
  const auto second = asked(kNew);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "pairing_expired " + std::string(kNew)), 1);
  // An ended request is told to its page for an hour, then forgotten.
  clock_.advance(3601);
  EXPECT_EQ(pairing_->state_for(first.id, kNew), std::nullopt);
}

TEST_F(PairingTest, ThreeAtOnceAndTheNextToldWhenTheFirstExpires) {
  asked("https://a.example");
  clock_.advance(100);
  asked("https://b.example");
  asked("https://c.example");
  const auto full = pairing_->ask(kNew);
  EXPECT_EQ(full.outcome, PairingAsk::Outcome::busy);
  EXPECT_EQ(full.retry_after_seconds, 200);
  clock_.advance(200);
  EXPECT_EQ(pairing_->ask(kNew).outcome, PairingAsk::Outcome::asked);
}

TEST_F(PairingTest, ADeniedOriginIsRefusedForAnHourThenMayAskAgain) {
  const auto request = asked(kNew);
  ASSERT_EQ(pairing_->decide(request.id, false).request.state, PairingState::denied);
  clock_.advance(3599);
  const auto refused = pairing_->ask(kNew);
  EXPECT_EQ(refused.outcome, PairingAsk::Outcome::refused);
  EXPECT_EQ(refused.retry_after_seconds, 1);
  // Another origin is not held back by it.
  EXPECT_EQ(pairing_->ask("https://other.example").outcome, PairingAsk::Outcome::asked);
  clock_.advance(1);
  EXPECT_EQ(pairing_->ask(kNew).outcome, PairingAsk::Outcome::asked);
  EXPECT_FALSE(origins_->allows(kNew));
}

TEST_F(PairingTest, OneNoticePerOriginPerHour) {
  // Asked, expired, asked again within the hour: told once; after the hour, again.
  asked(kNew);
  clock_.advance(301);
  asked(kNew);
  asked("https://other.example");
  EXPECT_EQ(notices_, (std::vector<std::string>{std::string(kNew), "https://other.example"}));
  clock_.advance(3600);
  pairing_->ask(kNew);
  EXPECT_EQ(notices_.size(), 3u);
  EXPECT_EQ(notices_.back(), kNew);
}

TEST_F(PairingTest, AllowingRewritesTheFileAndTheOriginIsAllowedAtOnce) {
  const auto request = asked(kNew);
  ASSERT_FALSE(origins_->allows(kNew));
  const auto decided = pairing_->decide(request.id, true);
  EXPECT_EQ(decided.outcome, PairingDecided::Outcome::decided);
  EXPECT_TRUE(origins_->allows(kNew));
  EXPECT_EQ(BridgeConfig::load(config_file()).allowed_origins,
            (std::vector<std::string>{"https://listed.example", std::string(kNew)}));
  EXPECT_EQ(pairing_->paired(), std::vector<std::string>{std::string(kNew)});
  EXPECT_EQ(pairing_->ask(kNew).outcome, PairingAsk::Outcome::allowed_already);

  // A new pairing reads its record of paired origins back; removal takes the origin out of
  // the file and the live list, and only a paired origin is removed.
  pairing_ = make_pairing();
  EXPECT_FALSE(pairing_->remove("https://listed.example"));
  EXPECT_TRUE(pairing_->remove(std::string(kNew) + "/"));
  EXPECT_FALSE(origins_->allows(kNew));
  EXPECT_EQ(BridgeConfig::load(config_file()).allowed_origins,
            std::vector<std::string>{"https://listed.example"});
  EXPECT_TRUE(pairing_->paired().empty());
  EXPECT_FALSE(pairing_->remove(kNew));
}

TEST_F(PairingTest, AnEditOfTheFileSinceTheStartStaysAndAHandRemovalEndsThePairing) {
  const auto request = asked(kNew);
  // The person lists another origin by hand while the bridge runs.
  auto edited = BridgeConfig::load(config_file());
  edited.allowed_origins.push_back("https://by-hand.example");
  edited.save(config_file());
  pairing_->decide(request.id, true);
  EXPECT_EQ(BridgeConfig::load(config_file()).allowed_origins,
            (std::vector<std::string>{"https://listed.example", "https://by-hand.example",
                                      std::string(kNew)}));
  EXPECT_TRUE(origins_->allows("https://by-hand.example"));
  // Taken out of the file by hand: no longer offered for removal once the list is reread.
  edited.save(config_file());
  origins_->set_listed(edited.allowed_origins);
  EXPECT_TRUE(pairing_->paired().empty());
}

TEST_F(PairingTest, CodesAreSixDigitsAndIdsDifferAcrossRequests) {
  std::set<std::string> ids;
  for (int round = 0; round < 20; ++round) {
    for (const auto origin : {"https://a.example", "https://b.example", "https://c.example"}) {
      const auto request = asked(origin);
      EXPECT_EQ(request.code.size(), 6u);
      EXPECT_EQ(request.code.find_first_not_of("0123456789"), std::string::npos) << request.code;
      EXPECT_EQ(request.id.size(), 32u);
      EXPECT_TRUE(ids.insert(request.id).second) << request.id;
    }
    clock_.advance(300);
  }
}

TEST_F(PairingTest, AnUnreadableRecordCountsAsNoPairedOrigin) {
  test_support::write_bytes(dir_ / "paired.json", "{\"origins\": ");
  pairing_ = make_pairing();
  EXPECT_TRUE(pairing_->paired().empty());
  EXPECT_NE(std::find_if(events_.begin(), events_.end(),
                         [](const std::string& e) { return e.starts_with("store_rebuilt"); }),
            events_.end());
  // And the next pairing writes it whole again.
  pairing_->decide(asked(kNew).id, true);
  EXPECT_EQ(make_pairing()->paired(), std::vector<std::string>{std::string(kNew)});
}

}  // namespace
}  // namespace bridge
