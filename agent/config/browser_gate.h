#pragma once
// Whether a browser lets the platform's page reach the bridge, as its enterprise policies
// decide: for each browser that has such policies, the first of them (strongest first, see
// kLoopbackPolicies) with a pattern that matches the origin, or none, which leaves it to the
// person's answer when the browser asks. Patterns are Chromium's policy URL patterns:
// "*", "[*.]example.com", "example.com", "https://example.com:8443", "http://*:*".

#include <string>
#include <string_view>
#include <vector>

#include "agent/common/words.h"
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

// The verdicts for `origin` of Chrome, Edge and Firefox, then of any other browser that has
// such policies: a browser whose policies do not decide (or that has none) leaves it to the
// person (asks). What the page's help says, browser by browser.
std::vector<GateVerdict> judge_each_browser(const std::vector<BrowserPolicy>& policies,
                                            std::string_view origin);

// The name the feed and the page give a verdict's kind: "allowed", "blocked" or "asks".
std::string_view gate_kind_name(GateVerdict::Kind kind);

// The words said of `verdict`, with what to do: its places are the browser, the origin, the
// policy, its pattern and where it was read. The status page fills the same words.
Word gate_word(const GateVerdict& verdict);

// What is said of `verdict` for `origin` in `language`, as `--check` says it.
std::string gate_text(const GateVerdict& verdict, std::string_view origin, Language language);

// Whether `pattern` matches the origin `origin` ("scheme://host[:port]").
bool url_pattern_matches(std::string_view pattern, std::string_view origin);

}  // namespace bridge
