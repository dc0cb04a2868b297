#include "agent/common/errors.h"

namespace bridge {

NameConflict NameConflict::source_exists(const std::string& path) {
  return NameConflict("Source file already exists: " + path);
}

NameConflict NameConflict::id_spelled_otherwise(const std::string& id,
                                                const std::string& existing) {
  return NameConflict("Handoff id " + id + " differs from the existing handoff " + existing +
                          " only in letter case or Unicode form; the workspace cannot tell "
                          "them apart",
                      "handoff_id_conflict");
}

}  // namespace bridge
