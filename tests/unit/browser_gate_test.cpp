// What the browsers' policies decide for a page's origin: the patterns, and which policy wins.

#include <gtest/gtest.h>

#include "agent/config/browser_gate.h"

namespace bridge {
namespace {

TEST(BrowserGate, PatternsMatchAsTheBrowsersReadThem) {
  const struct {
    const char* pattern;
    const char* origin;
    bool matches;
  } cases[] = {
      {"*", "https://p.example", true},
      {"https://p.example", "https://p.example", true},
      {"https://p.example", "http://p.example", false},
      {"HTTPS://P.Example", "https://p.example", true},
      {"p.example", "http://p.example:8080", true},
      {"p.example", "https://www.p.example", false},
      {"[*.]p.example", "https://www.p.example", true},
      {"[*.]p.example", "https://p.example", true},
      {"[*.]p.example", "https://notp.example", false},
      {"https://p.example:443", "https://p.example", true},
      {"https://p.example:8443", "https://p.example", false},
      {"http://p.example:*", "http://p.example:81", true},
      {"*://p.example", "http://p.example", true},
      {"https://p.example/some/path", "https://p.example", true},
      {"http://[::1]:8080", "http://[::1]:8080", true},
      {"http://[::1]", "http://[::2]", false},
      {"", "https://p.example", false},
      {"https://", "https://p.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_pattern_matches(c.pattern, c.origin), c.matches)
        << c.pattern << " / " << c.origin;
  }
}

TEST(BrowserGate, TheStrongestMatchingPolicyDecidesPerBrowser) {
  const auto list = [](const char* browser, const char* name, std::vector<std::string> patterns) {
    return BrowserPolicy{browser, name, std::move(patterns), std::nullopt, "here"};
  };
  const std::vector<BrowserPolicy> policies = {
      list("Chrome", "LocalNetworkAccessAllowedForUrls", {"https://p.example"}),
      list("Chrome", "LoopbackNetworkBlockedForUrls", {"[*.]other.example"}),
      list("Edge", "LocalNetworkAccessAllowedForUrls", {"*"}),
      list("Edge", "LocalNetworkAccessBlockedForUrls", {"[*.]p.example"}),
      list("Chromium", "LocalNetworkAccessBlockedForUrls", {"*"}),
      list("Chromium", "LoopbackNetworkAllowedForUrls", {"https://p.example"}),
      list("Chromium", "LocalNetworkAccessAllowedForUrls", {"https://p.example"}),
      BrowserPolicy{"Firefox", "LocalNetworkAccess", {}, false, "policies.json"},
  };
  const auto verdicts = judge_browser_gate(policies, "https://p.example");
  ASSERT_EQ(verdicts.size(), 4u);
  using Kind = GateVerdict::Kind;
  const struct {
    const char* browser;
    Kind kind;
    const char* policy;
    const char* pattern;
  } expected[] = {
      {"Chrome", Kind::allowed, "LocalNetworkAccessAllowedForUrls", "https://p.example"},
      {"Edge", Kind::blocked, "LocalNetworkAccessBlockedForUrls", "[*.]p.example"},
      {"Chromium", Kind::allowed, "LoopbackNetworkAllowedForUrls", "https://p.example"},
      {"Firefox", Kind::allowed, "LocalNetworkAccess", "Enabled: false"},
  };
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    EXPECT_EQ(verdicts[i].browser, expected[i].browser);
    EXPECT_EQ(verdicts[i].kind, expected[i].kind) << expected[i].browser;
    EXPECT_EQ(verdicts[i].policy, expected[i].policy) << expected[i].browser;
    EXPECT_EQ(verdicts[i].pattern, expected[i].pattern) << expected[i].browser;
  }
  // A browser whose policies name other pages leaves it to the person.
  const auto other = judge_browser_gate(
      {list("Chrome", "LoopbackNetworkAllowedForUrls", {"https://q.example"}),
       BrowserPolicy{"Firefox", "LocalNetworkAccess", {}, true, "policies.json"}},
      "https://p.example");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0].kind, Kind::asks);
  EXPECT_EQ(other[1].kind, Kind::asks);
}

// The page's help speaks of each browser a workstation has, one left to the person as
// plainly as one a policy decides, in the words `--check` uses, in either language.
TEST(BrowserGate, EachBrowserIsToldWithWhatToDo) {
  const std::vector<BrowserPolicy> policies = {
      {"Edge", "LoopbackNetworkBlockedForUrls", {"[*.]p.example"}, std::nullopt, "HKLM\\Edge"},
      {"Chromium", "LoopbackNetworkAllowedForUrls", {"*"}, std::nullopt, "/etc/chromium"},
      {"Chrome", "LoopbackNetworkAllowedForUrls", {"https://q.example"}, std::nullopt, "x"},
  };
  const auto verdicts = judge_each_browser(policies, "https://p.example");
  using Kind = GateVerdict::Kind;
  const struct {
    const char* browser;
    Kind kind;
    const char* english;
    const char* chinese;  // a part of the Chinese text
  } expected[] = {
      {"Chrome", Kind::asks,
       "No policy of Chrome decides for https://p.example: Chrome asks you once whether the page "
       "may reach this computer; answer Allow (or IT allows it with "
       "LoopbackNetworkAllowedForUrls)",
       "Chrome 没有策略决定 https://p.example"},
      {"Edge", Kind::blocked,
       "Edge blocks https://p.example from reaching this computer "
       "(LoopbackNetworkBlockedForUrls: [*.]p.example, HKLM\\Edge); the platform's page cannot "
       "reach the bridge in Edge: ask IT to take the origin off that list",
       "Edge 的策略禁止 https://p.example 连接这台电脑（LoopbackNetworkBlockedForUrls："},
      {"Firefox", Kind::asks,
       "No policy of Firefox decides for https://p.example: Firefox asks you once whether the "
       "page may reach this computer; answer Allow (or IT turns the check off with the policy "
       "LocalNetworkAccess)",
       "LocalNetworkAccess 策略"},
      {"Chromium", Kind::allowed,
       "Chromium lets https://p.example reach this computer (LoopbackNetworkAllowedForUrls: *, "
       "/etc/chromium)",
       "Chromium 的策略允许 https://p.example"},
  };
  ASSERT_EQ(verdicts.size(), std::size(expected));
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(verdicts[i].browser, e.browser);
    EXPECT_EQ(verdicts[i].kind, e.kind) << e.browser;
    const auto english = gate_text(verdicts[i], "https://p.example", Language::english);
    EXPECT_EQ(english.rfind(e.english, 0), 0u) << english;
    const auto chinese = gate_text(verdicts[i], "https://p.example", Language::chinese);
    EXPECT_NE(chinese.find(e.chinese), std::string::npos) << chinese;
    EXPECT_EQ(chinese.find('{'), std::string::npos) << "every place filled: " << chinese;
  }
  EXPECT_EQ(gate_kind_name(Kind::allowed), "allowed");
  EXPECT_EQ(gate_kind_name(Kind::blocked), "blocked");
  EXPECT_EQ(gate_kind_name(Kind::asks), "asks");
}

}  // namespace
}  // namespace bridge
