#pragma once
// Hands a finished export to the platform's return endpoint: the handoff's return address,
// or the platform's own one built from the configuration, with the handoff's token. The
// bytes are not hashed again: the file's identity before and after the transfer, the one it
// had when it was hashed, vouches that what was sent is what was hashed (a file that changed
// meanwhile is not recorded). The digest goes with them as "Repr-Digest", and a key that
// repeats of the same content share as "Idempotency-Key". Thread-safe; used by the upload
// threads.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/config/bridge_config.h"
#include "agent/exports/upload_pool.h"
#include "agent/handoff/manifest.h"
#include "agent/platform/files/files.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/system/clock.h"

namespace bridge {

class Uploader final {
 public:
  // While `abandon` is true, a running upload fails at once.
  Uploader(const BridgeConfig& config, HttpTransport& http, Activity& activity, const Clock& clock,
           const std::atomic<bool>& abandon)
      : config_(config), http_(http), activity_(activity), clock_(clock), abandon_(abandon) {}

  // Posts the export of `job` to the platform and returns the SHA-256 (hex) of the bytes
  // sent: `job`'s, the file's identity being the same before and after the transfer. Fails as
  // UploadCallback says: BadValue when it cannot be returned (too large, no token, no address),
  // TransferError when the platform refuses it, the transfer fails or its 2xx reply is not a JSON
  // value other than null, ExportChanged when the file is not the one `job` describes or changed
  // while it was sent.
  std::string upload_returned_file(const UploadJob& job) const;

 private:
  // The size of `file`, opened for `job`, once it is known to be the file `job` describes and
  // within the upload limit. Fails with ExportChanged or BadValue.
  std::int64_t open_checked(const UploadJob& job, InputFile& file) const;
  // The request's headers toward `origin` for a body of `size` bytes.
  std::vector<HttpHeader> headers_for(const UploadJob& job, const std::string& origin,
                                      std::int64_t size) const;
  // Posts `file` to `url`, shown as a transfer and logged; tells whether the platform
  // answered at all. Fails with TransferError.
  HttpReply transfer(const UploadJob& job, const std::string& url,
                     const std::vector<HttpHeader>& headers, InputFile& file,
                     std::int64_t size) const;

  const BridgeConfig& config_;
  HttpTransport& http_;
  Activity& activity_;
  const Clock& clock_;
  const std::atomic<bool>& abandon_;
};

// The key of the return of content `sha256` (hex) to `handoff_id`, as sent in
// "Idempotency-Key": the SHA-256 (hex) of the handoff id, a line break and the content's hex
// digest. ASCII whatever the id holds, and the same for every attempt of the same content.
std::string idempotency_key(std::string_view handoff_id, std::string_view sha256);

}  // namespace bridge
