#pragma once
// What the global search for an export's handoff needs of every manifest file that its
// patterns reach below the handoffs folder ("*/manifest.json", then "*/manifests/*.json",
// "*/*/manifests/*.json" and "*/*/*/*/manifests/*.json"), so that an export that matches no
// name does not cost a walk of every handoff. Built by a walk and kept current by telling it
// which files changed. Only manifests that a global test can pass are kept: a suggested
// export name, or both an episode and a scene code. The chosen manifest is always read again
// from disk before it is used. A file that cannot be used is reported once and left out.
// Belongs to the watcher thread; not thread-safe.

#include <filesystem>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "agent/common/path_text.h"
#include "agent/exports/manifest_cache.h"

namespace bridge {

class ManifestIndex final {
 public:
  ManifestIndex(std::filesystem::path handoffs_dir, ManifestProblems& problems);

  // Whether the global search reads the file at `path`.
  bool covers(const std::filesystem::path& path) const;

  // Reads the file at `path` again, or forgets it when it is gone or not a file. A file that
  // cannot be read or parsed is reported and left out.
  void update(const std::filesystem::path& path);

  void clear();

  // The usable manifests in the global search's order.
  std::vector<ManifestCandidate> candidates() const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Key {
    int pattern;
    PathText path;
  };
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const;
  };
  struct Entry {
    std::shared_ptr<const ManifestSummary> summary;
  };

  // Which pattern reaches `path`, or -1.
  int pattern_of(const std::filesystem::path& path) const;

  std::filesystem::path handoffs_dir_;
  ManifestProblems& problems_;
  // Kept while the workspace holds the manifests, and built during walks: see path_text.h.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::map<Key, Entry, KeyLess> entries_{&pool_};
};

}  // namespace bridge
