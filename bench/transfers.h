#pragma once
// One timed source download or return upload through the bridge's own service code, for
// bench/run.sh to set beside the curl command line against the same local server.

#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

struct TransferTiming {
  double seconds = 0.0;
  std::int64_t bytes = 0;
};

// Downloads `source_url` (absolute, or a path below `base_url`) with
// Intake::download_source into a fresh handoff of a workspace at `workspace`, and
// times the call. The written file is left for the caller to remove. Fails with the
// bridge's errors.
TransferTiming time_download(const std::filesystem::path& workspace, const std::string& base_url,
                             const std::string& source_url);

// Posts `file` with Uploader::upload_returned_file to the return endpoint below
// `base_url` and times the call. Fails when the server's reply is not a JSON value.
TransferTiming time_upload(const std::filesystem::path& workspace, const std::string& base_url,
                           const std::filesystem::path& file);

}  // namespace bench
