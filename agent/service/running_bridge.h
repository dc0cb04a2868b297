#pragma once
// Whether a bridge already serves at an address: what a second start asks before it fails
// on a port that is held.

#include <string>

namespace bridge {

// True when GET /health on `host`:`port` answers, within about two seconds, with this
// product's name. Any other answer, or none, is false.
bool bridge_answers_at(const std::string& host, int port);

}  // namespace bridge
