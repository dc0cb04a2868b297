#pragma once
// The paths of the export files the watcher knows, each kept once for all who keep something
// about it (the tracker, the scanner, the digests) and named by a small number: a studio keeps
// its exports for years, tens of thousands of them, and a path kept by each of them, with the
// nodes of a map around it, cost hundreds of bytes per export three times over. A path is
// kept as its folder, shared by the exports in it, and its own name, packed with the others;
// the exact text is given back, whatever its separators. An id lives while one of its holders
// holds it, and may name another path once all have let it go. Belongs to the watcher thread;
// not thread-safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/common/path_text.h"

namespace bridge {

class ExportPaths final {
 public:
  using Id = std::uint32_t;
  static constexpr Id kNone = ~Id{0};

  // Who keeps something about a path; each holds and lets go of it on its own.
  enum Holder : std::uint8_t {
    kTracked = 1,   // the tracker knows it is there
    kChanged = 2,   // the tracker has it to be looked at
    kScanned = 4,   // the scanner keeps what its last look found
    kDigested = 8,  // its digest is kept
  };

  // The id of `path`, now held by `holder`; a path not kept yet is added.
  Id hold(PathView path, Holder holder);
  // `holder` holds the path `id` names too.
  void hold(Id id, Holder holder) { entries_[id].holders |= holder; }
  // The id of `path`, or kNone when it is not kept.
  Id find(PathView path) const;
  // `holder` lets go of `id`; once no holder holds it, the path is forgotten.
  void release(Id id, Holder holder);
  bool held(Id id, Holder holder) const {
    return id < entries_.size() && (entries_[id].holders & holder) != 0;
  }

  std::filesystem::path path(Id id) const;
  // Whether the path `id` names lies in the folder whose text (ended by a separator) is
  // `folder`, directly or below it.
  bool starts_with(Id id, PathView folder) const;
  // The text of its folder, ended by a separator.
  PathView folder_of(Id id) const { return folders_[entries_[id].folder].text; }

  // Every id is below this.
  Id end() const { return static_cast<Id>(entries_.size()); }
  // How many ids `holder` holds.
  std::size_t count(Holder holder) const;
  // The ids `holder` holds.
  std::vector<Id> held_by(Holder holder) const;

 private:
  using Text = std::basic_string<std::filesystem::path::value_type>;
  struct Folder {
    Text text;  // with its last separator
    std::uint32_t uses = 0;
  };
  struct Entry {
    std::uint32_t folder = 0;
    std::uint32_t name_at = 0;
    std::uint32_t name_length = 0;
    std::uint8_t holders = 0;
  };

  PathView name_of(const Entry& entry) const {
    return PathView(names_).substr(entry.name_at, entry.name_length);
  }
  std::uint64_t hash_of(const Entry& entry) const;
  bool equals(const Entry& entry, PathView path) const;
  // The slot holding `path`, or the empty one where it would go.
  std::size_t entry_slot(PathView path, std::uint64_t hash) const;
  std::size_t folder_slot(PathView text, std::uint64_t hash) const;
  void rehash_entries(std::size_t slots);
  void rehash_folders(std::size_t slots);
  std::uint32_t hold_folder(PathView text);
  void release_folder(std::uint32_t folder);
  void compact_names();

  std::vector<Entry> entries_;
  std::vector<Id> free_;
  // Open addressing over `entries_` by the hash of the whole path.
  std::vector<Id> slots_;
  std::size_t slots_used_ = 0;  // live and removed
  std::vector<Folder> folders_;
  std::vector<std::uint32_t> free_folders_;
  // Open addressing over `folders_` by the hash of the folder's text.
  std::vector<std::uint32_t> folder_slots_;
  std::size_t folder_slots_used_ = 0;
  // The names, back to back; those of forgotten paths until they outweigh the rest.
  Text names_;
  std::size_t dead_name_chars_ = 0;
};

}  // namespace bridge
