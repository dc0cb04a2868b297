#pragma once
// The download of one source that survives being cut short, and is one version of it or
// nothing. A download that stops early (connection lost, too slow, the bridge stopped or
// killed) keeps its partial file, with a note of the handoff, the source URL, the validator
// the server gave (a strong ETag, else Last-Modified) and the whole length. The next attempt
// for the same handoff and URL asks for the rest ("Range" with "If-Range"); a 206 is used
// only when it starts where the part ends, for the same length and validator, else the part
// is dropped and the download starts over at once; a 206 that ends early is followed by a
// request for the rest; a 200 replaces the part. Where the server sends the source's SHA-256
// ("Repr-Digest", or "Content-Digest" on a 200), the finished file must match it. A partial
// file is written to only when it is a regular file with no other name. Within one fetch, a
// connection lost after progress, and one dropped when the computer woke from sleep, is taken
// up again at once, up to kRetries times. Thread-safe as
// long as no two fetches of one target run at once (the caller's rule).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/activity/activity.h"
#include "agent/platform/files/files.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/system/clock.h"

namespace bridge {

struct SourceRequest {
  std::string handoff_id;
  std::string url;
  // Sent as "Authorization: Bearer <bearer>" while the request stays on the URL's origin.
  std::string bearer;
  std::filesystem::path target;
};

// Called once the server has answered, before the first byte goes to disk, with the number
// of bytes still to come when it is known; refuses by throwing.
using BeforeWriting = std::function<void(std::optional<std::int64_t> remaining)>;

class SourceFetch final {
 public:
  // Immediate retries after a lost connection, within one fetch.
  static constexpr int kRetries = 3;
  // Requests for the rest after a part of it, within one fetch.
  static constexpr int kMostParts = 64;
  // A partial file older than this is not taken up but removed.
  static constexpr double kPartialLifetime = 7 * 24 * 3600.0;

  // `clock` tells a partial file's age.
  SourceFetch(HttpTransport& transport, Activity& activity, const Clock& clock)
      : transport_(transport), activity_(activity), clock_(clock) {}

  // Removes the partial files of `request.target` except the newest one whose note names
  // this handoff and URL and that was written to within kPartialLifetime.
  void clear_partials(const SourceRequest& request) const;

  // Fetches the source into a hidden file beside the target and returns it finished but not
  // committed. Fails with TransferError (the partial file kept when the server gave a
  // validator), or with what `before_writing` or the disk raise (no partial file kept).
  std::unique_ptr<NewFile> fetch(const SourceRequest& request, const BeforeWriting& before_writing,
                                 const TransferLimits& limits) const;

 private:
  HttpTransport& transport_;
  Activity& activity_;
  const Clock& clock_;
};

}  // namespace bridge
