#pragma once
// Whether a bridge already serves at an address: what a second start asks before it fails
// on a port that is held, and what the command line's support file asks of a running bridge.

#include <optional>
#include <string>

namespace bridge {

// The version a bridge serving at `host`:`port` names in its GET /health reply, within about
// two seconds; nothing when no answer comes, or another program's.
std::optional<std::string> bridge_version_at(const std::string& host, int port);

// Whether a bridge serves there (`bridge_version_at` has a value).
bool bridge_answers_at(const std::string& host, int port);

// The support file of the bridge serving at `host`:`port` (GET /v1/diagnostics), which holds
// its activity besides its files; nothing when no bridge answers with one within a minute.
std::optional<std::string> support_file_at(const std::string& host, int port);

}  // namespace bridge
