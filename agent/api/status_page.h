#pragma once
// The status page served at GET "/": one self-contained HTML page that polls the activity
// feed and shows whether the bridge is healthy, the transfers with their progress, the
// exports and their states, and the recent events. Its Content-Security-Policy allows its
// own inline script and style (by their digests) and requests to the bridge itself, nothing
// from anywhere else.

#include "agent/api/bridge_handler.h"

namespace bridge {

// The page's reply, the same for every request. Thread-safe.
const HttpResponse& status_page_response();

}  // namespace bridge
