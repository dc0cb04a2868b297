#pragma once
// Handoff creation as the page asks for it: the handoff's own steps (Intake) with the editor
// started beside them, so that the editor is up by the time the source is. Sits above
// handoff/ and editor/, which know nothing of each other. Thread-safe as Intake and Editor
// are: every connection thread may create at once.

#include <boost/json/object.hpp>

#include "agent/activity/activity.h"
#include "agent/editor/editor.h"
#include "agent/handoff/intake.h"

namespace bridge {

class Creation final {
 public:
  Creation(Intake& intake, const Editor& editor, Activity& activity)
      : intake_(intake), editor_(editor), activity_(activity) {}

  // Creates the handoff the payload describes and starts the editor on it (while its source
  // downloads, when it has one to fetch); logs "handoff_created" and "editor". Fails as
  // PendingHandoff, Intake::download and Intake::finish do, leaving what they leave.
  CreatedHandoff create_handoff(const boost::json::object& payload);

  // Intake's check of a source name (see Intake::check_source_name).
  boost::json::object check_source_name(const boost::json::object& payload) const {
    return intake_.check_source_name(payload);
  }

 private:
  void tell_created(const CreatedHandoff& created);

  Intake& intake_;
  const Editor& editor_;
  Activity& activity_;
};

}  // namespace bridge
