#include "agent/exports/uploader.h"

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/config/workspace.h"
#include "agent/platform/files/files.h"
#include "agent/platform/files/sha256.h"

namespace bridge {
namespace fs = std::filesystem;

std::string idempotency_key(std::string_view handoff_id, std::string_view sha256) {
  Sha256 key;
  key.update(handoff_id.data(), handoff_id.size());
  key.update("\n", 1);
  key.update(sha256.data(), sha256.size());
  const auto digest = key.finish();
  return hex_lower({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

namespace {

// The return address of `manifest`: its own, else the platform's built from the configuration.
std::string return_url_of(const HandoffManifest& manifest, const BridgeConfig& config) {
  if (!manifest.return_url.empty()) return manifest.return_url;
  return std::string(without_trailing_slashes(config.platform_base_url)) + "/api/projects/" +
         percent_encode(manifest.project_id) + "/jianying-handoffs/" +
         percent_encode(manifest.handoff_id) + "/return";
}

// Whether what the platform answered once it had the whole body says it took the file: a JSON
// value other than null. Fails with TransferError otherwise.
void check_reply(const HttpReply& reply) {
  const auto refused = [&] {
    return TransferError("the platform answered HTTP status " + std::to_string(reply.status) +
                             " without a JSON reply",
                         reply.status, reply.body);
  };
  if (!is_valid_utf8(reply.body)) throw refused();
  try {
    if (parse_json(reply.body).is_null()) throw refused();
  } catch (const JsonError&) {
    throw refused();
  }
}

}  // namespace

std::vector<HttpHeader> Uploader::headers_for(const UploadJob& job, const std::string& origin,
                                              std::int64_t size) const {
  const auto& manifest = job.manifest;
  const bool toward_platform =
      !config_.access_token.empty() && !origin.empty() && origin == platform_origin(config_);
  return {
      {"Authorization",
       "Bearer " + (toward_platform ? config_.access_token : manifest.handoff_token), true},
      {"X-Jianying-Handoff-Token", manifest.handoff_token, true},
      {"Content-Type", "video/*"},
      {"Content-Length", std::to_string(size)},
      {"X-Jianying-Filename", percent_encode(job.file_name, "/")},
      // What the platform can check the body against (RFC 9530).
      {"Repr-Digest", "sha-256=:" + base64(bytes_from_hex(job.sha256)) + ":"},
      // The same for every attempt of this content for this handoff, across restarts, so
      // that a platform can tell a repeat (after a crash, say) from a new version.
      {"Idempotency-Key", "\"" + idempotency_key(manifest.handoff_id, job.sha256) + "\""},
  };
}

std::int64_t Uploader::open_checked(const UploadJob& job, InputFile& file) const {
  // The file is opened first (by the caller), so that a file replaced after this check is
  // still the one sent.
  if (file_identity(job.path, Links::refuse) != job.identity) {
    throw ExportChanged("the file changed before it was sent");
  }
  const auto size = file.size();
  if (size > config_.max_upload_bytes) {
    throw BadValue("Returned media exceeds the configured upload limit.");
  }
  return size;
}

HttpReply Uploader::transfer(const UploadJob& job, const std::string& url,
                             const std::vector<HttpHeader>& headers, InputFile& file,
                             std::int64_t size) const {
  const auto& handoff_id = job.manifest.handoff_id;
  const auto transfer = activity_.begin_transfer("upload", handoff_id, job.file_name);
  transfer->counter()->total = size;
  activity_.event(EventLevel::info, "upload_started",
                  {{"handoff", handoff_id},
                   {"file", job.file_name},
                   {"url", loggable_url(url)},
                   {"bytes", std::to_string(size)}});
  const double started = clock_.steady_seconds();
  // Each wait may last the full limit, but a transfer that moves less than 1 KiB/s over two
  // minutes (an endpoint that takes the body and never answers) is given up as stalled.
  TransferLimits limits{600, 1024, &abandon_, transfer->counter()};
  limits.stall_window_seconds = 120;
  HttpReply reply;
  try {
    reply = HttpClient(http_).post_file(url, headers, file, limits);
  } catch (const TransferError& e) {
    // Without any answer, the platform is out of reach (or stopped answering); a transfer the
    // bridge itself cut short says nothing about it.
    if (e.status() == 0 && !abandon_.load()) activity_.platform_contact(false, e.what());
    throw;
  }
  activity_.platform_contact(true);
  activity_.event(EventLevel::info, "upload_finished",
                  {{"handoff", handoff_id},
                   {"file", job.file_name},
                   {"status", std::to_string(reply.status)},
                   {"seconds", format_fixed(clock_.steady_seconds() - started, 3)}});
  return reply;
}

std::string Uploader::upload_returned_file(const UploadJob& job) const {
  const auto& manifest = job.manifest;
  if (manifest.handoff_token.empty()) throw BadValue("the handoff has no handoff token");
  if (manifest.return_url.empty() && config_.platform_base_url.empty()) {
    throw BadValue("the handoff has no return address and no platform_base_url is configured");
  }
  InputFile file(job.path, Links::refuse);
  const auto size = open_checked(job, file);
  // The bytes are not hashed again on their way out: SHA-256 runs below the speed of a local
  // network, and the file is known to hold the hashed content as long as its identity
  // (device, inode, size, both times in nanoseconds) is the one it had when it was hashed,
  // the rule every reuse of a digest follows. It is compared before and after the transfer.
  std::int64_t sent_bytes = 0;
  file.observe_reads([&](const char*, std::size_t n) {
    sent_bytes += static_cast<std::int64_t>(n);
    if (job.progress) job.progress->moved();
  });
  const std::string url = return_url_of(manifest, config_);
  const auto origin = http_origin(url);
  if (job.progress) job.progress->set_host(origin);
  const auto reply = transfer(job, url, headers_for(job, origin, size), file, size);
  if (file_identity(job.path, Links::refuse) != job.identity) {
    throw ExportChanged("the file changed while it was sent");
  }
  if (sent_bytes != size) {
    throw TransferError("the platform answered HTTP status " + std::to_string(reply.status) +
                            " before it had received the whole file",
                        reply.status, reply.body);
  }
  check_reply(reply);
  return job.sha256;
}

}  // namespace bridge
