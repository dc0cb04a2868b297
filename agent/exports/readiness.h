#pragma once
// Whether an export file is ready to be returned, asked once the scan has gathered its facts:
// by its name (an export's extension; a name that can be recorded and sent), by whether it is
// a sync client's conflict copy, by whether its content is on this disk (not a cloud
// placeholder), by whether it has stood still for the stability wait, and by whether its
// writer has finished it (the container check). Each answer is ready, wait (with the state to show
// and why) or refuse (with why). What a wait remembers from one look to the next lives in the
// export's `ExportStanding`, which the caller keeps and hands in. Belongs to the watcher thread;
// not thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/platform/files/files.h"

namespace bridge {

// What the readiness of one export remembers between looks.
struct ExportStanding {
  // Waiting to stand still: the size and time first seen, and when (wall-clock seconds).
  struct Still {
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    double first_seen = 0.0;
  };
  // Its writer has not finished it, as it stood when last looked at.
  struct Unfinished {
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    // Wall-clock seconds when it is looked at again unless it changes first (an hour after
    // its last change); 0: not planned.
    double look_again = 0;
    // Shown as incomplete: the retry action sends it as it is, once.
    bool incomplete = false;
    bool send_anyway = false;
  };
  struct Waits {
    std::optional<Still> still;
    std::optional<Unfinished> unfinished;
    // A cloud placeholder: wall-clock seconds of the next look at whether it is on the disk
    // now; 0: none.
    double online_look = 0;
  };

  // Whether this run has seen it stand still for the stability wait.
  bool stood_still = false;
  // Shown as a sync client's conflict copy; a person asked for it to be sent all the same.
  bool conflict_copy = false;
  bool send_copy = false;
  // Only while it waits, so that an export that waits for nothing costs a pointer.
  std::unique_ptr<Waits> waits;

  const Still* still() const { return waits && waits->still ? &*waits->still : nullptr; }
  Unfinished* unfinished() const {
    return waits && waits->unfinished ? &*waits->unfinished : nullptr;
  }
  void set_still(const Still& still);
  void set_unfinished(const Unfinished& unfinished);
  // It no longer waits to stand still (it did, or no longer needs to).
  void clear_still();
  void clear_unfinished();
  void set_online_look(double at);
  bool waiting() const { return waits != nullptr; }

 private:
  // Waits for nothing any more: costs a pointer again.
  void drop_empty_waits();
};

struct Readiness {
  enum class Verdict { ready, wait, refuse };
  Verdict verdict = Verdict::ready;
  // For a wait or a refusal, the state to show ("waiting", "writing", "incomplete", "failed"),
  // or null when what is shown stays as it is (a wait under way, a file that is no export).
  const char* state = nullptr;
  std::string reason;
  // The container check's finding, when it is why the export waits.
  std::string check;

  bool ready() const { return verdict == Verdict::ready; }
};

class ReadinessPolicy final {
 public:
  // How often an export that is a cloud placeholder is looked at again: its download onto
  // the disk changes neither its size nor its time, so nothing else would tell.
  static constexpr double kOnlineOnlyLookSeconds = 5.0;
  // An export whose writer has not finished it and that has not changed for this long (by its
  // modification time, so that a restart does not start the wait afresh) was abandoned by its
  // writer, or is one the check misjudges: a person decides.
  static constexpr double kIncompleteAfterSeconds = 3600;
  // How often an export that another program holds open for writing is looked at again.
  static constexpr double kHeldOpenLookSeconds = 1.0;

  // `stable_seconds`: how long an export must stand still before it is returned.
  explicit ReadinessPolicy(double stable_seconds) : stable_seconds_(stable_seconds) {}

  // By the name of the export at `path`, whose UTF-8 form (when it is one) is `file_name`:
  // refused without a state when it is no export (not an extension the platform takes),
  // refused as failed when the name is not UTF-8, else ready.
  Readiness by_name(const std::filesystem::path& path, const std::string& file_name) const;

  // By whether the export is a sync client's conflict copy of the name `original` (empty:
  // it is none): one is refused, shown as a conflict copy, so that it never goes back in
  // place of the export by itself; once a person asked for it (`send_anyway`) it is ready.
  Readiness by_copy(ExportStanding& standing, const std::string& original) const;

  // By whether the export's content is on this disk: a cloud placeholder (`placeholder`)
  // waits, shown as online only, and is looked at again every kOnlineOnlyLookSeconds; it is
  // neither read nor hashed meanwhile, since that would have the sync client download it.
  Readiness by_presence(ExportStanding& standing, bool placeholder, double now) const;

  // By whether the file, now `id`, has stood still long enough: a first sight, or a change,
  // waits (shown as waiting when the wait is not zero); an unchanged file waits silently until
  // its time is up. `waited_already`: it needs no new wait (a due retry this run has seen
  // stand still). Ready once it has stood still.
  Readiness by_standing(ExportStanding& standing, const FileIdentity& id, bool waited_already,
                        double now) const;

  // By whether the writer of the file at `path` (now `id`) has finished it; one that it has
  // not waits, shown as being written, or as incomplete an hour after its last change. Fails
  // with IoError when the file cannot be read.
  Readiness by_container(ExportStanding& standing, const std::filesystem::path& path,
                         const FileIdentity& id, double now) const;

  // A person asked for the export to be sent: one shown as incomplete goes as it stands, a
  // conflict copy goes as the export.
  static void send_anyway(ExportStanding& standing);

  // The wall-clock time at which `standing` is to be looked at again, or nothing.
  std::optional<double> next_look(const ExportStanding& standing) const;

  // Whether the look planned for an unfinished export is due at `now`; the plan is then
  // dropped, so that it comes up once.
  static bool take_due_look(ExportStanding& standing, double now);

 private:
  const double stable_seconds_;
};

// Whether `path` names an export by its extension (".mov", ".mxf", ".webm", ".mp4", in any
// case); a name that only begins with a dot has none.
bool has_export_extension(const std::filesystem::path& path);

}  // namespace bridge
