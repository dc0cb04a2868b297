/*
 * Judges an export in steps, each answering ready, wait or refuse and leaving what it must
 * remember in the caller's ExportStanding. by_container writes the unfinished record, and
 * by_standing reads it: while size and time still match, the file need not stand still again.
 * next_look tells when the planned looks and the stability wait call for another look, and
 * take_due_look uses up a planned look that has come due. The waits are allocated on first use and
 * freed by the clearing calls once none is left.
 */
#include "agent/exports/readiness.h"

#include <algorithm>

#include "agent/common/path_text.h"
#include "agent/common/text.h"
#include "agent/exports/container_check.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {
constexpr const char* kNameNotUtf8 = "the file name is not valid UTF-8; rename the file";

Readiness waiting(const char* state, std::string reason = {}, std::string check = {}) {
  return {Readiness::Verdict::wait, state, std::move(reason), std::move(check)};
}

bool same_content(const ExportStanding::Unfinished& was, const FileIdentity& id) {
  return was.size == id.size && was.modified_ns == id.modified_ns;
}
}  // namespace

bool has_export_extension(const fs::path& path) {
  const auto name = path_to_utf8(path.filename());
  const auto dot = name.rfind('.');
  // A name that only begins with a dot, such as ".mp4", has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  // The last dot decides: "clip.final.MOV" gives ".MOV", lowered to ".mov" and accepted, while
  // "clip.mov.part" gives ".part" and is not.
  std::string extension = name.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".mov" || extension == ".mxf" || extension == ".webm" || extension == ".mp4";
}

void ExportStanding::set_still(const Still& still) {
  if (!waits) waits = std::make_unique<Waits>();
  waits->still = still;
}

void ExportStanding::set_unfinished(const Unfinished& unfinished) {
  if (!waits) waits = std::make_unique<Waits>();
  waits->unfinished = unfinished;
}

void ExportStanding::drop_empty_waits() {
  if (waits && !waits->still && !waits->unfinished && waits->online_look <= 0) waits.reset();
}

void ExportStanding::clear_still() {
  if (!waits) return;
  waits->still.reset();
  drop_empty_waits();
}

void ExportStanding::clear_unfinished() {
  if (!waits) return;
  waits->unfinished.reset();
  drop_empty_waits();
}

void ExportStanding::set_online_look(double at) {
  if (!waits) {
    if (at <= 0) return;
    waits = std::make_unique<Waits>();
  }
  waits->online_look = at;
  drop_empty_waits();
}

Readiness ReadinessPolicy::by_name(const fs::path& path, const std::string& file_name) const {
  if (!has_export_extension(path)) return {Readiness::Verdict::refuse, nullptr, {}, {}};
  // Its name could be neither recorded nor sent as the platform expects.
  if (!is_valid_utf8(file_name)) return {Readiness::Verdict::refuse, "failed", kNameNotUtf8, {}};
  return {};
}

Readiness ReadinessPolicy::by_copy(ExportStanding& standing, const std::string& original) const {
  // Noted on every call, since send_anyway looks at it later to decide whether a request means a
  // conflict copy. send_copy is left as it is, so one request holds for later looks too.
  standing.conflict_copy = !original.empty();
  if (original.empty() || standing.send_copy) return {};
  return {Readiness::Verdict::refuse,
          "conflict_copy",
          "a sync client made this copy of " + original +
              " in a conflict; it is not returned by itself: keep the version you want under "
              "the name " +
              original + ", or ask for this one to be returned",
          {}};
}

Readiness ReadinessPolicy::by_presence(ExportStanding& standing, bool placeholder,
                                       double now) const {
  if (!placeholder) {
    standing.set_online_look(0);
    return {};
  }
  // Whatever it waited for before starts afresh once its content is here.
  standing.clear_still();
  standing.clear_unfinished();
  standing.set_online_look(now + kOnlineOnlyLookSeconds);
  return waiting("online_only",
                 "the file is in the cloud only; it is returned once the sync client has "
                 "downloaded it (open it once, or choose to always keep it on this device)");
}

// With a wait of 10 seconds, a file first seen at 100 answers "waiting", at 105 waits silently (5
// < 10) and at 110 is ready. A change seen at 108 starts the count again, so that it is ready at
// 118.
Readiness ReadinessPolicy::by_standing(ExportStanding& standing, const FileIdentity& id,
                                       bool waited_already, double now) const {
  // One found unfinished that has not changed since has stood still already.
  const auto* unfinished = standing.unfinished();
  const bool still_unfinished = unfinished != nullptr && same_content(*unfinished, id);
  if (!still_unfinished && !waited_already) {
    const auto* previous = standing.still();
    const bool changed =
        previous == nullptr || previous->size != id.size || previous->modified_ns != id.modified_ns;
    if (changed) {
      standing.set_still({id.size, id.modified_ns, now});
      // With no wait set, a first sight falls through and is ready at once; the record just made
      // is cleared below.
      if (stable_seconds_ > 0) return waiting("waiting");
    } else if (now - previous->first_seen < std::max(0.0, stable_seconds_)) {
      return waiting(nullptr);
    }
  }
  standing.clear_still();
  standing.stood_still = true;
  return {};
}

Readiness ReadinessPolicy::by_container(ExportStanding& standing, const fs::path& path,
                                        const FileIdentity& id, double now) const {
  if (const auto* known = standing.unfinished();
      known != nullptr && known->send_anyway && same_content(*known, id)) {
    // The permission is used up here, and holds only for the size and time it was given for: a
    // file changed since goes through the check again.
    standing.clear_unfinished();
    return {};
  }
  const auto verdict = check_export_file(path);
  if (verdict.complete()) {
    standing.clear_unfinished();
    return {};
  }
  // Not an attempt: nothing is scheduled, and it is looked at again when it changes, on the
  // safety walk, or when the hour since its last change is up.
  const double quiet_since = static_cast<double>(id.modified_ns) / 1e9;
  const bool incomplete = now - quiet_since >= kIncompleteAfterSeconds;
  // Last changed at 1000 and checked at 2000, it shows as writing with a look planned at 4600;
  // checked at 4600 or later it is incomplete and has no such look.
  double look_again = incomplete ? 0.0 : quiet_since + kIncompleteAfterSeconds;
  // Letting go of a file changes neither its size nor its time: nothing else would tell.
  if (verdict.state == ContainerState::held_open) look_again = now + kHeldOpenLookSeconds;
  standing.set_unfinished({id.size, id.modified_ns, look_again, incomplete, false});
  return waiting(incomplete ? "incomplete" : "writing", verdict.detail,
                 std::string(container_state_name(verdict.state)));
}

// Only sets marks, which by_copy and by_container act on when they next run. A file still shown as
// writing gets none, since it is not yet incomplete.
void ReadinessPolicy::send_anyway(ExportStanding& standing) {
  if (standing.conflict_copy) standing.send_copy = true;
  if (auto* unfinished = standing.unfinished(); unfinished != nullptr && unfinished->incomplete) {
    unfinished->send_anyway = true;
  }
}

// The earliest of up to three times, which may already lie in the past. Zero means no plan for the
// two looks, so it is kept out of the comparison.
std::optional<double> ReadinessPolicy::next_look(const ExportStanding& standing) const {
  std::optional<double> earliest;
  if (const auto* still = standing.still()) {
    earliest = still->first_seen + std::max(0.0, stable_seconds_);
  }
  if (const auto* unfinished = standing.unfinished();
      unfinished != nullptr && unfinished->look_again > 0 &&
      (!earliest || unfinished->look_again < *earliest)) {
    earliest = unfinished->look_again;
  }
  if (standing.waits && standing.waits->online_look > 0 &&
      (!earliest || standing.waits->online_look < *earliest)) {
    earliest = standing.waits->online_look;
  }
  return earliest;
}

bool ReadinessPolicy::take_due_look(ExportStanding& standing, double now) {
  // A due online look is answered first and alone; an unfinished look due at the same time keeps
  // its plan for the next call.
  if (standing.waits && standing.waits->online_look > 0 && standing.waits->online_look <= now) {
    // Planned again by the look, as long as it is a placeholder.
    standing.waits->online_look = 0;
    return true;
  }
  auto* unfinished = standing.unfinished();
  if (unfinished == nullptr || unfinished->look_again <= 0 || unfinished->look_again > now) {
    return false;
  }
  // Only the plan goes: the size and time stay, so that by_standing does not make an unchanged
  // file stand still again.
  unfinished->look_again = 0;
  return true;
}

}  // namespace bridge
