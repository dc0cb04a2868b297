// Any configuration file, however a person or another program left it, is either loaded or
// refused with the bridge's own error; one that loads is written back and reads as the same
// record, and writing that record again gives the same bytes.

#include <cstdint>
#include <exception>
#include <string>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/config/bridge_config.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzz::scratch("config");
  const auto file = root / "config.json";
  const auto saved = root / "saved" / "config.json";
  fuzz::write_bytes(file, data, size);

  bridge::BridgeConfig config;
  try {
    config = bridge::BridgeConfig::load(file);
  } catch (const bridge::BridgeError&) {
    return 0;
  } catch (const std::exception& e) {
    fuzz::fail("load threw other than BridgeError", e.what());
  }

  std::string written;
  try {
    config.save(saved);
    written = fuzz::read_bytes(saved);
    const auto reloaded = bridge::BridgeConfig::load(saved);
    if (reloaded.to_json() != config.to_json()) {
      fuzz::fail("saved configuration reads back as another record",
                 bridge::to_json_reply_text(reloaded.to_json()));
    }
    reloaded.save(saved);
  } catch (const std::exception& e) {
    fuzz::fail("a loaded configuration cannot be saved and loaded again", e.what());
  }
  fuzz::require(fuzz::read_bytes(saved) == written, "saving the reloaded record changes the file");
  return 0;
}
