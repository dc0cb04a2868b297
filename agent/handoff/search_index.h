#pragma once
// What the global search of exports compares of each manifest it may choose, kept packed: a
// studio's workspace has tens of thousands of them for years, and a summary object with its
// texts, its control block and a tree node for each took over 500 bytes a manifest where the
// facts themselves take about fifty. Each manifest is kept under its place (a number the
// caller gives; the search goes by place first) and its name as the caller stores it; the
// summary is made again when asked for. Not thread-safe: its owner locks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/common/path_text.h"
#include "agent/handoff/manifest.h"

namespace bridge {

class SearchIndex final {
 public:
  // `name_less`: the order of the search within one place, on names as they are kept.
  explicit SearchIndex(std::function<bool(PathView, PathView)> name_less);

  // Keeps `summary` for the manifest named `name` in `place`. `in_order`: keep the order at
  // once (one file changed) rather than leaving a sort for the next `each` (a walk adding
  // thousands).
  void keep(int place, PathView name, const ManifestSummary& summary, bool in_order);
  // Forgets the manifest named `name`, when kept.
  void forget(PathView name);
  void clear();
  std::size_t size() const { return entries_.size(); }

  // Calls `visit(name, summary)` for each kept manifest in the search's order: by place, then
  // by `name_less`.
  void each(const std::function<void(PathView, ManifestSummary)>& visit) const;

 private:
  struct Entry {
    std::uint32_t name_at;
    std::uint32_t facts_at;
    std::int32_t place;
  };

  PathView name_of(const Entry& entry) const;
  ManifestSummary summary_of(const Entry& entry) const;
  std::size_t facts_size(const Entry& entry) const;
  bool before(const Entry& a, const Entry& b) const;
  void sort() const;
  void compact();

  std::function<bool(PathView, PathView)> name_less_;
  mutable std::vector<Entry> entries_;
  mutable bool sorted_ = true;
  // The names, each ended by a zero, and the packed facts, one after another; what forgotten
  // entries held stays until it takes more room than the rest.
  std::vector<std::filesystem::path::value_type> names_;
  std::vector<char> facts_;
  std::size_t forgotten_names_ = 0;
  std::size_t forgotten_facts_ = 0;
};

}  // namespace bridge
