#include "agent/common/errors.h"

namespace bridge {

NameConflict NameConflict::source_exists(const std::string& path) {
  return NameConflict("Source file already exists: " + path);
}

}  // namespace bridge
