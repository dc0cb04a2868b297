/*
 * Expands a leading "~" to the home folder; forms such as "~name" come back unchanged.
 */
#include "agent/platform/system/system.h"

#include "agent/common/text.h"

namespace bridge {

std::string expand_user(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  const bool separator_follows =
      text.size() == 1 || text[1] == '/' || (kIsWindows && text[1] == '\\');
  if (!separator_follows) return text;
  auto home = path_to_utf8(home_dir());
  // Avoids a doubled separator: "/home/u/" with "~/x" gives "/home/u/x".
  while (home.size() > 1 && (home.back() == '/' || (kIsWindows && home.back() == '\\'))) {
    home.pop_back();
  }
  return home + text.substr(1);
}

}  // namespace bridge
