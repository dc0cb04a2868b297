// Any manifest file, however a person or another program left it, is either read or refused
// with the bridge's own error, by the full reader and the one matching uses alike: matching
// never picks a manifest the full reader refuses, and sees what the full reader sees. A
// manifest that reads is written back and reads as the same record.

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/handoff/manifest.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzz::scratch("manifest");
  const auto file = root / "manifest.json";
  const auto rewritten = root / "rewritten.json";
  fuzz::write_bytes(file, data, size);

  std::optional<bridge::HandoffManifest> manifest;
  try {
    manifest = bridge::read_manifest(file);
  } catch (const bridge::BridgeError&) {
  } catch (const std::exception& e) {
    fuzz::fail("read_manifest threw other than BridgeError", e.what());
  }

  std::optional<bridge::ManifestSummary> summary;
  try {
    summary = bridge::read_manifest_summary(file);
  } catch (const bridge::BridgeError& e) {
    if (manifest)
      fuzz::fail("read_manifest_summary refuses a manifest read_manifest reads", e.what());
  } catch (const std::exception& e) {
    fuzz::fail("read_manifest_summary threw other than BridgeError", e.what());
  }

  if (summary && summary->usable) {
    if (!manifest) fuzz::fail("matching would use a manifest read_manifest refuses");
    fuzz::require(
        manifest->status == bridge::kStatusSent || manifest->status == bridge::kStatusReturned,
        "usable summary of a manifest neither sent nor returned");
    fuzz::require(
        summary->folded_suggested_name == bridge::case_fold(manifest->suggested_export_filename) &&
            summary->upper_episode_code == bridge::to_upper(manifest->episode_code) &&
            summary->upper_scene_code == bridge::to_upper(manifest->scene_code) &&
            summary->created_at == manifest->created_at,
        "summary differs from the manifest it summarises");
  }
  if (!manifest) return 0;
  // Matching passes over a manifest that does not say it was sent or returned, even though
  // the full reader takes a missing status for "sent".
  const auto object =
      bridge::parse_json(std::string_view(reinterpret_cast<const char*>(data), size)).get_object();
  const auto* status = object.if_contains("status");
  if (status != nullptr && status->is_string() &&
      (status->get_string() == bridge::kStatusSent ||
       status->get_string() == bridge::kStatusReturned)) {
    fuzz::require(summary && summary->usable, "sent or returned manifest unusable for matching");
  }

  // Every return the record lists is found again by its file name.
  for (const auto& [name, digest] : bridge::returns_of(*manifest)) {
    fuzz::require(
        digest.is_string() && bridge::returned_digest(*manifest, name) == digest.get_string(),
        "returned_digest misses a return that returns_of lists");
  }

  try {
    bridge::write_manifest(rewritten, *manifest);
    if (!(bridge::read_manifest(rewritten) == *manifest)) {
      fuzz::fail("rewritten manifest reads back as another record");
    }
  } catch (const std::exception& e) {
    fuzz::fail("a manifest that was read cannot be written and read again", e.what());
  }
  return 0;
}
