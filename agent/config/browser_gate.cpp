#include "agent/config/browser_gate.h"

#include <algorithm>
#include <optional>

#include "agent/common/text.h"

namespace bridge {

namespace {

struct Parts {
  std::string scheme;  // empty: any
  std::string host;    // "*": any
  bool subdomains = false;
  std::string port;  // empty or "*": any
};

int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// "scheme://host:port/path" with every part but the host optional; the path is not part of
// what an origin is matched by.
std::optional<Parts> split(std::string_view text) {
  Parts parts;
  if (const auto marker = text.find("://"); marker != std::string_view::npos) {
    parts.scheme = ascii_lower(text.substr(0, marker));
    if (parts.scheme == "*") parts.scheme.clear();
    text.remove_prefix(marker + 3);
  }
  text = text.substr(0, text.find('/'));
  if (text.starts_with("[*.]")) {
    parts.subdomains = true;
    text.remove_prefix(4);
  }
  std::size_t host_end = text.find(':');
  if (text.starts_with('[')) {  // an IPv6 address, its colons inside the brackets
    host_end = text.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  }
  parts.host = ascii_lower(text.substr(0, host_end));
  if (host_end < text.size()) {
    if (text[host_end] != ':') return std::nullopt;
    parts.port = std::string(text.substr(host_end + 1));
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view origin) {
  const auto trimmed = trim_ascii_space(pattern);
  if (trimmed == "*") return true;
  const auto want = split(trimmed);
  const auto have = split(origin);
  if (!want || !have || have->scheme.empty()) return false;
  if (!want->scheme.empty() && want->scheme != have->scheme) return false;
  if (want->host != "*" && want->host != have->host &&
      !(want->subdomains && have->host.ends_with("." + want->host))) {
    return false;
  }
  if (want->port.empty() || want->port == "*") return true;
  const auto port = have->port.empty() ? std::to_string(default_port(have->scheme)) : have->port;
  return want->port == port;
}

std::vector<GateVerdict> judge_browser_gate(const std::vector<BrowserPolicy>& policies,
                                            std::string_view origin) {
  std::vector<GateVerdict> out;
  const auto verdict_of = [&out](const std::string& browser) -> GateVerdict& {
    const auto found = std::find_if(out.begin(), out.end(),
                                    [&](const GateVerdict& v) { return v.browser == browser; });
    if (found != out.end()) return *found;
    out.push_back({browser, GateVerdict::Kind::asks, {}, {}, {}});
    return out.back();
  };
  for (const auto& policy : policies) {
    auto& verdict = verdict_of(policy.browser);
    if (policy.browser == "Firefox") {
      // Firefox's policy switches its checks as a whole: off lets every page through.
      if (policy.enabled == false && verdict.policy.empty()) {
        verdict = {policy.browser, GateVerdict::Kind::allowed, policy.name, "Enabled: false",
                   policy.where};
      }
      continue;
    }
    const auto rank = [](std::string_view name) {
      return std::find_if(std::begin(kLoopbackPolicies), std::end(kLoopbackPolicies),
                          [&](const char* p) { return name == p; }) -
             std::begin(kLoopbackPolicies);
    };
    const auto matched =
        std::find_if(policy.patterns.begin(), policy.patterns.end(),
                     [&](const auto& p) { return url_pattern_matches(p, origin); });
    if (matched == policy.patterns.end()) continue;
    // A stronger policy that matched already decides (blocked before allowed, loopback first).
    if (!verdict.policy.empty() && rank(verdict.policy) <= rank(policy.name)) continue;
    const bool blocks = policy.name.find("Blocked") != std::string::npos;
    verdict = {policy.browser, blocks ? GateVerdict::Kind::blocked : GateVerdict::Kind::allowed,
               policy.name, *matched, policy.where};
  }
  return out;
}

std::vector<GateVerdict> judge_each_browser(const std::vector<BrowserPolicy>& policies,
                                            std::string_view origin) {
  auto judged = judge_browser_gate(policies, origin);
  std::vector<GateVerdict> out;
  // The browsers a studio's workstations use, whether or not IT set anything for them.
  for (const char* browser : {"Chrome", "Edge", "Firefox"}) {
    const auto found = std::find_if(judged.begin(), judged.end(),
                                    [&](const GateVerdict& v) { return v.browser == browser; });
    if (found == judged.end()) {
      out.push_back({browser, GateVerdict::Kind::asks, {}, {}, {}});
    } else {
      out.push_back(std::move(*found));
      judged.erase(found);
    }
  }
  for (auto& verdict : judged) out.push_back(std::move(verdict));
  return out;
}

std::string_view gate_kind_name(GateVerdict::Kind kind) {
  switch (kind) {
    case GateVerdict::Kind::allowed:
      return "allowed";
    case GateVerdict::Kind::blocked:
      return "blocked";
    case GateVerdict::Kind::asks:
      break;
  }
  return "asks";
}

Word gate_word(const GateVerdict& verdict) {
  switch (verdict.kind) {
    case GateVerdict::Kind::allowed:
      return Word::gate_allowed;
    case GateVerdict::Kind::blocked:
      return Word::gate_blocked;
    case GateVerdict::Kind::asks:
      break;
  }
  // Firefox has no lists of pages: its policy turns the check off as a whole.
  return verdict.browser == "Firefox" ? Word::gate_asks_firefox : Word::gate_asks;
}

std::string gate_text(const GateVerdict& verdict, std::string_view origin, Language language) {
  return fill_words(words(language, gate_word(verdict)),
                    {verdict.browser, origin, verdict.policy, verdict.pattern, verdict.where});
}

}  // namespace bridge
