#include "agent/service/bridge_service.h"

#include <utility>

#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/service/check.h"

namespace bridge {

BridgeService::BridgeService(BridgeConfig config_in, ToPlatform, Env env)
    : BridgeService(
          std::move(config_in),
          // Called on the upload threads only, once the service (its uploader) stands.
          [this](const UploadJob& job) { return uploader_.upload_returned_file(job); }, env) {}

BridgeService::BridgeService(BridgeConfig config_in, UploadCallback upload, Env env)
    : config(std::move(config_in)),
      workspace(Workspace::open(config)),
      activity(workspace.logs_dir / "bridge.log", *env.clock),
      env_(env),
      pause_(workspace.root / ".returns-paused.json"),
      layout_(workspace),
      manifest_problems_(activity),
      catalog_(workspace.handoffs_dir, manifest_problems_, names_fold_case(workspace.handoffs_dir)),
      editor_(config.jianying_executable, *env_.processes, activity),
      intake_(config, layout_, catalog_, *env_.http, activity, *env_.clock, manifest_locks_,
              &pause_),
      creation_(intake_, editor_, activity),
      uploader_(config, *env_.http, activity, *env_.clock, abandon_transfers_),
      tracker_(workspace.exports_dir, workspace.handoffs_dir, catalog_, *env_.clock),
      manifest_cache_(manifest_problems_),
      matcher_(manifest_cache_, catalog_),
      digests_(tracker_.export_paths(), workspace.root / ".export-digests.json"),
      schedule_(workspace.root / ".export-returns.json"),
      scanner_({config, layout_, catalog_, manifest_locks_, matcher_, tracker_, digests_, schedule_,
                activity, *env_.clock, env_.is_placeholder},
               std::move(upload), abandon_transfers_, &pause_),
      watcher_(config, scanner_, tracker_, activity, *env_.clock, abandon_transfers_,
               workspace.root) {
  // On a share, notification misses what other computers write: the folders are polled too.
  if (network_folder(workspace.root, workspace.exports_dir)) {
    tracker_.poll_folders(share_poll_seconds(config));
  }
  // A write of either store that a killed bridge left half done.
  remove_stale_temporaries(workspace.root, env_.clock->wall_seconds());
  // Both stores only spare work: one that cannot be read is rebuilt, and said so.
  for (const auto& [store, error] : {std::pair{".export-digests.json", digests_.load_error()},
                                     std::pair{".export-returns.json", schedule_.load_error()},
                                     std::pair{".returns-paused.json", pause_.load_error()}}) {
    if (error.empty()) continue;
    activity.event(EventLevel::warning, "store_rebuilt",
                   {{"path", path_to_utf8(workspace.root / store)}, {"error", error}});
  }
  activity.set_paused(pause_.paused());
  if (pause_.paused()) activity.event(EventLevel::info, "returns_paused");
  pause_.on_change([this](bool paused) {
    activity.set_paused(paused);
    activity.event(EventLevel::info, paused ? "returns_paused" : "returns_resumed");
  });
}

}  // namespace bridge
