/*
 * Reads browser policy files in JSON from fixed system folders and turns what they say about
 * loopback and local network access into BrowserPolicy records. read_browser_policies hands one
 * vector to both readers, which append to it in turn, so records come out grouped by browser. The
 * Chromium family yields lists of patterns, Firefox a single switch. A folder or file that is
 * missing, unreadable or of another shape adds nothing.
 */
#include <algorithm>
#include <filesystem>

#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/desktop/browser_policy.h"
#include "agent/platform/files/files.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPolicyFileBytes = 1 << 20;

// A file that cannot be opened, read within the limit or parsed becomes nullopt, so one broken
// file does not stop the others from being reported.
std::optional<boost::json::value> read_json(const fs::path& file) {
  try {
    return parse_json(read_file(file, kMaxPolicyFileBytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Chromium's browsers read every JSON file of their managed folder.
void read_managed_folder(const std::string& browser, const fs::path& folder,
                         std::vector<BrowserPolicy>& out) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives the records the same order on each run.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const auto value = read_json(file);
    if (!value || !value->is_object()) continue;
    for (const char* name : kLoopbackPolicies) {
      const auto* list = value->as_object().if_contains(name);
      // An absent name gives no record, while an empty array gives a record without patterns, so
      // the two stay distinguishable.
      if (list == nullptr || !list->is_array()) continue;
      BrowserPolicy policy{browser, name, {}, std::nullopt, path_to_utf8(file)};
      for (const auto& item : list->as_array()) {
        // Items of other types are dropped: ["a", 5, "b"] gives the patterns a and b.
        if (item.is_string()) policy.patterns.emplace_back(item.as_string());
      }
      out.push_back(std::move(policy));
    }
  }
}

void read_firefox_file(const fs::path& file, std::vector<BrowserPolicy>& out) {
  const auto value = read_json(file);
  if (!value || !value->is_object()) return;
  const auto* policies = value->as_object().if_contains("policies");
  if (policies == nullptr || !policies->is_object()) return;
  const auto* access = policies->as_object().if_contains("LocalNetworkAccess");
  if (access == nullptr || !access->is_object()) return;
  BrowserPolicy policy{"Firefox", "LocalNetworkAccess", {}, std::nullopt, path_to_utf8(file)};
  if (const auto* enabled = access->as_object().if_contains("Enabled");
      enabled != nullptr && enabled->is_bool()) {
    // Set only from a real boolean; otherwise `enabled` stays nullopt, which differs from an
    // explicit false.
    policy.enabled = enabled->as_bool();
  }
  out.push_back(std::move(policy));
}

}  // namespace

std::vector<BrowserPolicy> read_browser_policies() {
  std::vector<BrowserPolicy> out;
  read_managed_folder("Chrome", "/etc/opt/chrome/policies/managed", out);
  read_managed_folder("Edge", "/etc/opt/edge/policies/managed", out);
  read_managed_folder("Chromium", "/etc/chromium/policies/managed", out);
  for (const char* file :
       {"/etc/firefox/policies/policies.json", "/usr/lib/firefox/distribution/policies.json",
        "/usr/lib/firefox-esr/distribution/policies.json"}) {
    read_firefox_file(file, out);
  }
  return out;
}

// Linux browsers take their policies from folders only an administrator writes.
std::vector<std::string> add_user_browser_policies(const std::vector<std::string>&) { return {}; }
// There is nothing to take back, since the function above adds nothing.
void remove_user_browser_policies() {}

}  // namespace bridge
