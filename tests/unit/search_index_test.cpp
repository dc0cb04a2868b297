#include "agent/handoff/search_index.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace bridge {
namespace {

using Name = std::filesystem::path::string_type;

Name name(const std::string& text) { return std::filesystem::path(text).native(); }

SearchIndex plain_order() {
  return SearchIndex([](PathView a, PathView b) { return a < b; });
}

ManifestSummary summary(const std::string& id, double created_at = 1.0) {
  ManifestSummary s;
  s.handoff_id = id;
  s.usable = true;
  s.created_at = created_at;
  s.upper_episode_code = "EP01";
  s.upper_scene_code = "SC01";
  return s;
}

std::vector<std::pair<Name, ManifestSummary>> all(const SearchIndex& index) {
  std::vector<std::pair<Name, ManifestSummary>> out;
  index.each([&](PathView n, ManifestSummary s) { out.emplace_back(Name(n), std::move(s)); });
  return out;
}

TEST(SearchIndexTest, GivesBackEverySummaryAsKept) {
  ManifestSummary empty;
  ManifestSummary full = summary("片段-α", 1700000000.25);
  full.has_canvas_key = true;
  full.folded_suggested_name = std::string(300, 'x') + "第一集.mp4";
  full.returned = {1, 0xffffffffffffffffULL, 42};
  ManifestSummary unusable = summary("h2");
  unusable.usable = false;
  unusable.upper_episode_code.clear();
  const std::vector<ManifestSummary> cases = {empty, full, unusable, summary("h3")};

  auto index = plain_order();
  for (std::size_t i = 0; i < cases.size(); ++i)
    index.keep(0, name("m" + std::to_string(i) + ".json"), cases[i], false);
  const auto kept = all(index);
  ASSERT_EQ(kept.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(kept[i].first, name("m" + std::to_string(i) + ".json"));
    EXPECT_EQ(kept[i].second, cases[i]) << i;
  }
}

TEST(SearchIndexTest, GoesByPlaceThenNameHoweverItWasFilled) {
  // A walk adds in any order and sorts later; a single change keeps the order at once.
  for (const bool in_order : {false, true}) {
    auto index = plain_order();
    index.keep(2, name("a.json"), summary("1"), in_order);
    index.keep(0, name("z.json"), summary("2"), in_order);
    index.keep(1, name("b.json"), summary("3"), in_order);
    index.keep(0, name("c.json"), summary("4"), in_order);
    index.keep(1, name("a.json"), summary("5"), in_order);
    std::vector<std::string> ids;
    for (const auto& [n, s] : all(index)) ids.push_back(s.handoff_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"4", "2", "5", "3", "1"})) << in_order;
    // A change after the sort lands in its place too.
    index.keep(0, name("d.json"), summary("6"), true);
    ids.clear();
    for (const auto& [n, s] : all(index)) ids.push_back(s.handoff_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"4", "6", "2", "5", "3", "1"})) << in_order;
  }
}

TEST(SearchIndexTest, ForgettingKeepsTheOthersWholeThroughCompaction) {
  auto index = plain_order();
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    auto s = summary("id-" + std::to_string(i), i);
    s.returned = {static_cast<std::uint64_t>(i)};
    index.keep(0, name("f" + std::to_string(100000 + i) + ".json"), s, false);
  }
  index.forget(name("not-kept.json"));
  EXPECT_EQ(index.size(), static_cast<std::size_t>(kCount));
  // Forgetting all but every tenth takes the forgotten facts past the rest: they are dropped.
  for (int i = 0; i < kCount; ++i) {
    if (i % 10 != 0) index.forget(name("f" + std::to_string(100000 + i) + ".json"));
  }
  const auto kept = all(index);
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kCount / 10));
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const int i = static_cast<int>(k) * 10;
    EXPECT_EQ(kept[k].first, name("f" + std::to_string(100000 + i) + ".json"));
    EXPECT_EQ(kept[k].second.handoff_id, "id-" + std::to_string(i));
    EXPECT_EQ(kept[k].second.created_at, i);
    EXPECT_EQ(kept[k].second.returned, std::vector<std::uint64_t>{static_cast<std::uint64_t>(i)});
  }
  // A name forgotten can be kept again, with its new facts.
  index.keep(0, name("f100001.json"), summary("again"), true);
  const auto again = all(index);
  ASSERT_EQ(again.size(), kept.size() + 1);
  EXPECT_EQ(again[1].second.handoff_id, "again");
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(all(index).empty());
}

}  // namespace
}  // namespace bridge
