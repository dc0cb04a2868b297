#pragma once
// The browsers' enterprise policies that decide whether a web page may reach this computer's
// loopback address, read where each browser reads them: the managed policy folders and
// Firefox's policies file on Linux, the Policies keys of the registry (machine and user) on
// Windows. On Windows the installer also writes such lists for the person's own account, and
// the uninstaller removes exactly what it wrote. One file per system.

#include <optional>
#include <string>
#include <vector>

namespace bridge {

struct BrowserPolicy {
  std::string browser;  // "Chrome", "Edge", "Chromium", "Firefox"
  // A list policy (e.g. "LoopbackNetworkAllowedForUrls") with its URL patterns, or
  // Firefox's "LocalNetworkAccess" with `enabled`.
  std::string name;
  std::vector<std::string> patterns;
  std::optional<bool> enabled;
  std::string where;  // the file or registry key it was read from
};

// The policies the list policies of Chrome, Edge and Chromium are read for, strongest first:
// a blocking list wins over an allowing one, the loopback lists over the older general ones.
inline constexpr const char* kLoopbackPolicies[] = {
    "LoopbackNetworkBlockedForUrls", "LoopbackNetworkAllowedForUrls",
    "LocalNetworkAccessBlockedForUrls", "LocalNetworkAccessAllowedForUrls"};

// Every such policy the system holds; what cannot be read is passed over.
std::vector<BrowserPolicy> read_browser_policies();

// Adds each of `origins` to LoopbackNetworkAllowedForUrls and LocalNetworkAccessAllowedForUrls
// of Chrome and Edge for this user (an origin already listed is left alone) and records what
// was added; returns the entries added ("<key>\<value name>"). Throws IoError when Windows
// refuses the write (the user's Policies key may be administrators' only). Elsewhere: nothing.
std::vector<std::string> add_user_browser_policies(const std::vector<std::string>& origins);

// Removes the entries `add_user_browser_policies` recorded, and the record.
void remove_user_browser_policies();

}  // namespace bridge
