#include "agent/exports/uploader.h"

#include "agent/common/errors.h"
#include "agent/common/http_url.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/config/workspace.h"
#include "agent/platform/files.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// UTF-8 bytes percent-encoded, leaving letters, digits, "_.-~" and `also_safe` as they are.
std::string percent_encode(std::string_view text, std::string_view also_safe = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-' || c == '~' ||
                      also_safe.find(ch) != std::string_view::npos;
    if (safe) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::optional<json::value> Uploader::upload_returned_file(const HandoffManifest& manifest,
                                                          const fs::path& path) const {
  if (manifest.handoff_token.empty()) return std::nullopt;
  InputFile file(path, Links::refuse);
  const auto size = file.size();
  if (size > config_.max_upload_bytes) {
    throw BadValue("Returned media exceeds the configured upload limit.");
  }
  const std::string& base =
      manifest.return_url.empty() ? config_.platform_base_url : manifest.return_url;
  if (base.empty()) return std::nullopt;

  const std::string url = !manifest.return_url.empty()
                              ? manifest.return_url
                              : std::string(without_trailing_slashes(config_.platform_base_url)) +
                                    "/api/projects/" + percent_encode(manifest.project_id) +
                                    "/jianying-handoffs/" + percent_encode(manifest.handoff_id) +
                                    "/return";
  const auto origin = http_origin(url);
  const bool toward_platform =
      !config_.access_token.empty() && !origin.empty() && origin == platform_origin(config_);
  const std::vector<HttpHeader> headers = {
      {"Authorization",
       "Bearer " + (toward_platform ? config_.access_token : manifest.handoff_token), true},
      {"X-Jianying-Handoff-Token", manifest.handoff_token, true},
      {"Content-Type", "video/*"},
      {"Content-Length", std::to_string(size)},
      {"X-Jianying-Filename", percent_encode(path_to_utf8(path.filename()), "/")},
  };

  const auto file_name = path_to_utf8(path.filename());
  const auto transfer = activity_.begin_transfer("upload", manifest.handoff_id, file_name);
  transfer->counter()->total = size;
  activity_.event(EventLevel::info, "upload_started",
                  {{"handoff", manifest.handoff_id},
                   {"file", file_name},
                   {"url", loggable_url(url)},
                   {"bytes", std::to_string(size)}});
  const double started = clock_.steady_seconds();
  const auto reply =
      http_.post_file(url, headers, file, TransferLimits{600, 1, &abandon_, transfer->counter()});
  activity_.event(EventLevel::info, "upload_finished",
                  {{"handoff", manifest.handoff_id},
                   {"file", file_name},
                   {"status", std::to_string(reply.status)},
                   {"seconds", format_fixed(clock_.steady_seconds() - started, 3)}});
  if (!is_valid_utf8(reply.body)) throw JsonError("The platform's reply is not valid UTF-8");
  auto value = parse_json(reply.body);
  if (value.is_null()) return std::nullopt;
  return value;
}

}  // namespace bridge
