#pragma once
// Whether a browser lets the platform's page reach the bridge, as its enterprise policies
// decide: for each browser that has such policies, the first of them (strongest first, see
// kLoopbackPolicies) with a pattern that matches the origin, or none, which leaves it to the
// person's answer when the browser asks. Patterns are Chromium's policy URL patterns:
// "*", "[*.]example.com", "example.com", "https://example.com:8443", "http://*:*".

#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/desktop/browser_policy.h"

namespace bridge {

struct GateVerdict {
  enum class Kind { allowed, blocked, asks };
  std::string browser;
  Kind kind = Kind::asks;
  std::string policy;   // the policy that decides (empty: none does)
  std::string pattern;  // its pattern that matches
  std::string where;    // where that policy was read
};

std::vector<GateVerdict> judge_browser_gate(const std::vector<BrowserPolicy>& policies,
                                            std::string_view origin);

// Whether `pattern` matches the origin `origin` ("scheme://host[:port]").
bool url_pattern_matches(std::string_view pattern, std::string_view origin);

}  // namespace bridge
