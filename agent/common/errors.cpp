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

std::string_view kind_name(TransferError::Kind kind) {
  switch (kind) {
    case TransferError::Kind::cannot_connect:
      return "cannot_connect";
    case TransferError::Kind::name_not_found:
      return "name_not_found";
    case TransferError::Kind::timed_out:
      return "timed_out";
    case TransferError::Kind::certificate:
      return "certificate";
    case TransferError::Kind::proxy_refused:
      return "proxy_refused";
    case TransferError::Kind::refused:
      return "refused";
    case TransferError::Kind::other:
      break;
  }
  return "other";
}

}  // namespace bridge
