#pragma once
// The status page served at GET "/": one self-contained HTML page that polls the activity
// feed and shows, in the person's language, a banner saying whether all is well and what to
// do if not, the exports with their tasks, states and the platform's replies (with Retry and
// Skip), the transfers with their progress, and what happened lately. Its texts come from the
// tables of agent/common/words.h, handed to its one script as a JSON data block. Its
// Content-Security-Policy allows its own inline script and style (by their digests) and
// requests to the bridge itself, nothing from anywhere else. Its HTML, style and script are
// web files of their own (status_page/page.html, page.css, page.js), built into the
// executable; "{{name}}" in the HTML stands for the word of that name.

#include "agent/api/bridge_handler.h"
#include "agent/common/words.h"

namespace bridge {

// The page's reply in `language`, the same for every request. Thread-safe.
const HttpResponse& status_page_response(Language language);

}  // namespace bridge
