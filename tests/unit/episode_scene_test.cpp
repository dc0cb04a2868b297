#include "agent/exports/episode_scene.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bridge {
namespace {

TEST(EpisodeSceneTest, ReadsCodesFromWholeNamesOnly) {
  struct Case {
    const char* label;
    const char* name;
    std::optional<EpisodeScene> want;
  };
  const Case cases[] = {
      {"plain", "EP01_SC03_V002.mp4", EpisodeScene{"EP01", "SC03"}},
      {"lower case, upper-cased codes", "ep1_sc2_v123.mov", EpisodeScene{"EP1", "SC2"}},
      {"lists", "EP01-EP02_SC05-SC06-SC7_V010.webm", EpisodeScene{"EP01-EP02", "SC05-SC06-SC7"}},
      {"mxf, mixed case", "Ep01_sC03_v002.MxF", EpisodeScene{"EP01", "SC03"}},
      {"long digit runs", "EP0000012_SC99999_V000.mp4", EpisodeScene{"EP0000012", "SC99999"}},
      {"fullwidth digits",
       "EP\xEF\xBC\x91_SC\xEF\xBC\x92_V\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x91.mp4",
       EpisodeScene{"EP\xEF\xBC\x91", "SC\xEF\xBC\x92"}},
      {"Devanagari digits", "EP\xE0\xA5\xA7_SC1_V001.mp4", EpisodeScene{"EP\xE0\xA5\xA7", "SC1"}},
      {"long s folds to s",
       "EP1_\xC5\xBF"
       "C1_V001.mp4",
       EpisodeScene{"EP1", "SC1"}},
      {"Kelvin sign is no letter of the form",
       "EP1_SC1_V001.m\xE2\x84\xAA"
       "4",
       std::nullopt},
      {"superscript digit is no decimal digit", "EP\xC2\xB9_SC1_V001.mp4", std::nullopt},
      {"two version digits", "EP01_SC03_V02.mp4", std::nullopt},
      {"four version digits", "EP01_SC03_V0002.mp4", std::nullopt},
      {"no episode digits", "EP_SC03_V002.mp4", std::nullopt},
      {"dangling list dash", "EP01-_SC03_V002.mp4", std::nullopt},
      {"list of other codes", "EP01-SC02_SC03_V002.mp4", std::nullopt},
      {"other extension", "EP01_SC03_V002.mkv", std::nullopt},
      {"text before", "x_EP01_SC03_V002.mp4", std::nullopt},
      {"text after", "EP01_SC03_V002.mp4.mp4", std::nullopt},
      {"trailing space", "EP01_SC03_V002.mp4 ", std::nullopt},
      {"not UTF-8", "EP01_SC03_V002.mp4\xFF", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = episode_scene_of(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.label;
    if (got) {
      EXPECT_EQ(got->episode, c.want->episode) << c.label;
      EXPECT_EQ(got->scene, c.want->scene) << c.label;
    }
  }
}

}  // namespace
}  // namespace bridge
