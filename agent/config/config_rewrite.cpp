#include "agent/config/config_rewrite.h"

#include "agent/common/mutex.h"

namespace bridge {

BridgeConfig rewrite_config_file(const std::filesystem::path& path,
                                 const std::function<void(BridgeConfig&)>& change) {
  // Read, change and write are one step: a second rewrite that read the file before the
  // first wrote it would write the first's change away.
  static Mutex rewriting;
  MutexLock lock(rewriting);
  auto config = BridgeConfig::load(path);
  change(config);
  config.save(path);
  return config;
}

}  // namespace bridge
