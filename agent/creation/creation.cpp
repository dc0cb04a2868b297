#include "agent/creation/creation.h"

#include <future>
#include <string>

#include "agent/common/text.h"

namespace bridge {
namespace json = boost::json;

CreatedHandoff Creation::create_handoff(const json::object& payload) {
  PendingHandoff pending(intake_, payload);
  // The editor takes seconds to start and needs nothing of the file until the user imports
  // it: it starts, and shows the source folder, while the source downloads. Declared after
  // `pending`, so that a creation that fails waits for the start before its claims end.
  std::future<std::string> editor_status;
  if (pending.downloads()) {
    editor_status = std::async(
        std::launch::async, [this, source = pending.source()] { return editor_.launch(source); });
  }
  intake_.download(pending);
  auto created = intake_.finish(pending);
  created.editor_status =
      editor_status.valid() ? editor_status.get() : editor_.launch(created.source_path);
  tell_created(created);
  return created;
}

void Creation::tell_created(const CreatedHandoff& created) {
  const auto& manifest = created.manifest;
  // Named as every other line of the feed names a task, with where its edit is to go.
  const auto names = names_of(manifest);
  activity_.event(EventLevel::info, "handoff_created",
                  {{"handoff", manifest.handoff_id},
                   {"folder", path_to_utf8(created.handoff_dir)},
                   {"source", created.source_path ? path_to_utf8(*created.source_path) : ""},
                   {"project", names.project_name},
                   {"episode", names.episode_code},
                   {"scene", names.scene_code},
                   {"task_no", names.task_no},
                   {"export_dir", path_to_utf8(created.export_dir)},
                   {"export_name", created.export_file_name}});
  activity_.event(created.editor_status == "launch_failed" ? EventLevel::error : EventLevel::info,
                  "editor", {{"status", created.editor_status}});
}

}  // namespace bridge
