// Both written JSON forms read back as the value they were written from.

#include <boost/json.hpp>

#include <cstdint>
#include <string_view>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"

// Text the parser refuses is skipped. Only JsonError is caught, so any other exception escapes and
// counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::json::value value;
  try {
    value = bridge::parse_json(text);
  } catch (const bridge::JsonError&) {
    return 0;
  }
  // The file form is tried with both line endings, since each must parse back to an equal value,
  // as must the reply form.
  for (const auto& written :
       {bridge::to_json_file_text(value, "\n"), bridge::to_json_file_text(value, "\r\n"),
        bridge::to_json_reply_text(value)}) {
    if (!bridge::is_valid_utf8(written)) __builtin_trap();
    if (bridge::parse_json(written) != value) __builtin_trap();
  }
  return 0;
}
