#include "agent/service/bridge_service.h"

namespace bridge {

BridgeService::BridgeService(BridgeConfig config_in, UploadCallback upload, Env env)
    : config(std::move(config_in)),
      workspace(Workspace::open(config)),
      activity(workspace.logs_dir / "bridge.log"),
      env_(env),
      layout_(workspace),
      editor_(config.jianying_executable, *env_.processes, activity),
      intake_(config, layout_, *env_.http, editor_, activity, *env_.clock, manifest_locks_),
      uploader_(config, *env_.http, activity, *env_.clock, abandon_transfers_),
      tracker_(workspace.exports_dir, workspace.handoffs_dir),
      matcher_(workspace.handoffs_dir, manifest_cache_, tracker_.index()),
      digests_(workspace.root / ".export-digests.json"),
      scanner_(config, layout_, matcher_, tracker_, digests_, manifest_locks_, activity,
               *env_.clock, std::move(upload)),
      watcher_(config, scanner_, tracker_, activity, *env_.clock, abandon_transfers_) {}

}  // namespace bridge
