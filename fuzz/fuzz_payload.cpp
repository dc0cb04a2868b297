// A posted payload, whatever its shape, becomes a handoff record or a clean refusal.

#include <boost/json.hpp>

#include <cstdint>
#include <string_view>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/handoff/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!bridge::is_valid_utf8(text)) return 0;
  boost::json::value value;
  try {
    value = bridge::parse_json(text);
  } catch (const bridge::JsonError&) {
    return 0;
  }
  if (!value.is_object()) return 0;
  try {
    const auto manifest = bridge::HandoffManifest::from_payload(value.get_object(), 0.0);
    // What is written must read back as the same record.
    const auto written = bridge::to_json_file_text(manifest.to_json(), "\n");
    const auto reread =
        bridge::HandoffManifest::from_json(bridge::parse_json(written).get_object());
    if (!(reread == manifest)) __builtin_trap();
  } catch (const bridge::BadValue&) {
  }
  return 0;
}
