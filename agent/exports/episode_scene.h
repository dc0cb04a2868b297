#pragma once
// Reading the episode and scene codes out of an export file name such as
// "EP01_SC03_V002.mp4". Thread-safe: no shared state.

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

struct EpisodeScene {
  std::string episode;  // "EP01" or "EP01-EP02", upper-cased
  std::string scene;    // "SC03" or "SC03-SC04", upper-cased
};

// The codes of a file name that, as a whole and without regard to case, has the form
// (EP\d+(?:-EP\d+)*)_(SC\d+(?:-SC\d+)*)_V\d{3}\.(?:mp4|mov|mxf|webm), where \d is a decimal
// digit of any script; nothing otherwise, also for text that is not valid UTF-8.
std::optional<EpisodeScene> episode_scene_of(std::string_view file_name);

}  // namespace bridge
