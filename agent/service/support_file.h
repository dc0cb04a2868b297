#pragma once
// The support file: one zip that a person sends to support when something goes wrong, holding
// what support asks for and nothing that must stay on this computer. Its members:
//   README.txt             what the file holds and what it leaves out
//   about.json             version, system, locale, core count, when it was made, from where
//   config.json            the configuration file, each secret as "(set)" or "(empty)", each
//                          address without user information or query, and members that are
//                          no settings by name only (one may be a misspelled secret)
//   check.txt              the --check report
//   state.json             handoffs by their manifests' status, exports by state (those the
//                          feed knows, the latest 500; only from a running bridge)
//   activity.json          the activity feed: its last 200 events, transfers, exports (only
//                          from a running bridge)
//   browser-policies.json  the browsers' policies on reaching this computer, where any exist
//   logs/<name>            every log file, each line as people are shown text
// Never media, a token or other secret, nor a URL's user information or query: every member
// passes `support_text` last, which also cuts the configured secrets out wherever they appear.
// Thread-safe as its collaborators are (a connection thread and the tray may each ask).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/activity/activity.h"
#include "agent/common/mutex.h"
#include "agent/config/workspace.h"
#include "agent/handoff/catalog.h"
#include "agent/platform/system/clock.h"

namespace bridge {

class SupportFile final {
 public:
  // What the running bridge knows besides its files: its feed (null from the command line,
  // where no bridge runs) and its catalog, which knows which files are manifests.
  SupportFile(std::filesystem::path config_path, Workspace workspace, const HandoffCatalog& catalog,
              const Activity* activity, const Clock& clock)
      : config_path_(std::move(config_path)),
        workspace_(std::move(workspace)),
        catalog_(catalog),
        activity_(activity),
        clock_(clock) {}

  // The zip's bytes. What cannot be read (a log file, the configuration) is said in its place;
  // fails with IoError only when the zip itself cannot be made.
  std::string zip() const;

  // Writes the zip atomically into `folder` under `support_file_name`; returns its path.
  // Fails with IoError.
  std::filesystem::path save_in(const std::filesystem::path& folder) const;

 private:
  const std::filesystem::path config_path_;
  const Workspace workspace_;
  const HandoffCatalog& catalog_;
  const Activity* activity_;
  const Clock& clock_;
};

// The desktop's "Save a support file": each `save` makes one on a thread of its own, so that
// the icon's window keeps answering while the checks wait on the platform, into the person's
// Downloads folder, which is then shown; a `save` while one is being made does nothing. The
// outcome is logged. Destruction waits for the one being made.
class SupportFileSaver final {
 public:
  SupportFileSaver(const SupportFile& support, Activity& activity)
      : support_(support), activity_(activity) {}
  ~SupportFileSaver();
  SupportFileSaver(const SupportFileSaver&) = delete;
  SupportFileSaver& operator=(const SupportFileSaver&) = delete;

  void save() EXCLUDES(mutex_);

 private:
  const SupportFile& support_;
  Activity& activity_;
  Mutex mutex_;
  std::thread worker_ GUARDED_BY(mutex_);
  std::atomic<bool> busy_{false};
};

// The command line's support file: the one the bridge serving the configured port makes, when
// one does (it holds the activity), else one made here from the files. Written atomically to
// `target`, or when that is empty to `support_file_name` in the current folder; returns the
// path written. A configuration that cannot be read leaves the default workspace's files, as
// a start that fails logs there. Fails with IoError when the file cannot be written.
std::filesystem::path save_support_file(const std::filesystem::path& config_path,
                                        const std::filesystem::path& target, const Clock& clock);

// --- The rules, each in one place ---

// The configuration file's members as the support file shows them: a secret as "(set)" or
// "(empty)"; an address (and every entry of a list of them) as `loggable_url` gives it; any
// other setting as it is, its texts through `text_for_people`; a member that is no setting as
// "(set)" or "(empty)", its value never shown.
boost::json::object support_config(const boost::json::object& file);

// The texts of the configuration's secrets long enough to be told apart from ordinary words
// (a short one would cut common words out of every member): what `support_text` removes.
std::vector<std::string> secret_values(const boost::json::object& file);

// `text` as a member of the support file holds it: each line as `text_for_people` gives it
// (line ends kept), then every occurrence of each of `secrets` replaced by "(removed)".
std::string support_text(std::string_view text, const std::vector<std::string>& secrets);

// `value` with every text in it, names of members too, passed through `support_text`: JSON
// members are made safe before they are written, so that a cut never breaks their syntax.
boost::json::value support_json(const boost::json::value& value,
                                const std::vector<std::string>& secrets);

// The name a support file made at `wall_seconds` is given when no name is asked for:
// "tevak-bridge-support-YYYYMMDD-HHMMSS.zip", in UTC.
std::string support_file_name(double wall_seconds);

}  // namespace bridge
