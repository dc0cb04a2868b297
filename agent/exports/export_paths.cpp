/*
 * Gives each path a small id and keeps it while a holder bit is set in its entry. A path is split
 * into a folder, counted by its uses, and a name stored in `names_`; entries and folders are each
 * found through a hash table with linear probing. `hold` looks a path up and adds it on a miss,
 * while `release` clears one bit and, with the last, takes the entry apart and recycles its id.
 * Removed slots stay marked until a rehash and dead names stay until `compact_names`, so tidying
 * is done in batches.
 */
#include "agent/exports/export_paths.h"

#include <algorithm>

namespace bridge {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
// Marks a slot whose path or folder was let go. Probing has to step over it: taken for empty, it
// would hide whatever was placed further along the same run.
constexpr std::uint32_t kRemoved = kEmpty - 1;
constexpr std::size_t kFirstSlots = 64;
// Names of forgotten paths are dropped once they are this many and more than the rest.
constexpr std::size_t kDeadNamesKept = 4096;

constexpr std::uint64_t kHashStart = 14695981039346656037ull;

// FNV-1a, which can go on over a second piece: a path's hash is its folder's, continued.
std::uint64_t hash_more(std::uint64_t hash, PathView text) {
  for (const auto c : text) {
    hash ^= static_cast<std::uint64_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Where the folder's text ends in `path`: after its last separator (either kind where both
// are separators), or 0 when there is none.
std::size_t name_start(PathView path) {
  constexpr fs::path::value_type separators[] = {fs::path::preferred_separator, '/'};
  const auto at = path.find_last_of(PathView(separators, 2));
  // For "/exports/a.mp4" the last separator is at 8, so this gives 9: folder "/exports/", name
  // "a.mp4".
  return at == PathView::npos ? 0 : at + 1;
}

// Whether `slots` would be fuller than 70 % with one more used.
bool crowded(std::size_t used, std::size_t slots) { return (used + 1) * 10 > slots * 7; }

// Twice what is live, so that a rehash leaves room for as many again.
std::size_t slots_for(std::size_t live) {
  // Sizes stay powers of two because probing masks the hash with the size less one. For 45 live
  // paths 92 slots are needed, so 64 doubles to 128.
  std::size_t slots = kFirstSlots;
  while (slots < live * 2 + 2) slots *= 2;
  return slots;
}

}  // namespace

std::uint64_t ExportPaths::hash_of(const Entry& entry) const {
  return hash_more(hash_more(kHashStart, folders_[entry.folder].text), name_of(entry));
}

bool ExportPaths::equals(const Entry& entry, PathView path) const {
  const PathView folder = folders_[entry.folder].text;
  return path.size() == folder.size() + entry.name_length && path.starts_with(folder) &&
         path.substr(folder.size()) == name_of(entry);
}

std::size_t ExportPaths::entry_slot(PathView path, std::uint64_t hash) const {
  const auto mask = slots_.size() - 1;
  // Ends at the path or at an empty slot, so the table must have an empty one or the search for an
  // unknown path would never stop; the limit of 70 % used keeps some free.
  for (auto at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    const auto id = slots_[at];
    if (id == kEmpty || (id != kRemoved && equals(entries_[id], path))) return at;
  }
}

std::size_t ExportPaths::folder_slot(PathView text, std::uint64_t hash) const {
  const auto mask = folder_slots_.size() - 1;
  for (auto at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    const auto folder = folder_slots_[at];
    if (folder == kEmpty || (folder != kRemoved && folders_[folder].text == text)) return at;
  }
}

void ExportPaths::rehash_entries(std::size_t slots) {
  slots_.assign(slots, kEmpty);
  slots_used_ = 0;
  const auto mask = slots - 1;
  for (Id id = 0; id < entries_.size(); ++id) {
    // Skipping free ids is what clears the removed marks. The live paths are all different, so
    // each takes the next empty slot without comparing text.
    if (entries_[id].holders == 0) continue;
    auto at = static_cast<std::size_t>(hash_of(entries_[id])) & mask;
    while (slots_[at] != kEmpty) at = (at + 1) & mask;
    slots_[at] = id;
    ++slots_used_;
  }
}

void ExportPaths::rehash_folders(std::size_t slots) {
  folder_slots_.assign(slots, kEmpty);
  folder_slots_used_ = 0;
  const auto mask = slots - 1;
  for (std::uint32_t folder = 0; folder < folders_.size(); ++folder) {
    if (folders_[folder].uses == 0) continue;
    auto at = static_cast<std::size_t>(hash_more(kHashStart, folders_[folder].text)) & mask;
    while (folder_slots_[at] != kEmpty) at = (at + 1) & mask;
    folder_slots_[at] = folder;
    ++folder_slots_used_;
  }
}

std::uint32_t ExportPaths::hold_folder(PathView text) {
  const auto hash = hash_more(kHashStart, text);
  if (folder_slots_.empty()) rehash_folders(kFirstSlots);
  auto at = folder_slot(text, hash);
  if (folder_slots_[at] != kEmpty) {
    ++folders_[folder_slots_[at]].uses;
    return folder_slots_[at];
  }
  if (crowded(folder_slots_used_, folder_slots_.size())) {
    rehash_folders(slots_for(folders_.size() - free_folders_.size() + 1));
    at = folder_slot(text, hash);
  }
  std::uint32_t folder = 0;
  if (free_folders_.empty()) {
    folder = static_cast<std::uint32_t>(folders_.size());
    folders_.emplace_back();
  } else {
    folder = free_folders_.back();
    free_folders_.pop_back();
  }
  folders_[folder].text.assign(text);
  folders_[folder].uses = 1;
  folder_slots_[at] = folder;
  ++folder_slots_used_;
  return folder;
}

void ExportPaths::release_folder(std::uint32_t folder) {
  auto& kept = folders_[folder];
  if (--kept.uses > 0) return;
  // The slot is found by the folder's text, so this comes before the text is cleared.
  folder_slots_[folder_slot(kept.text, hash_more(kHashStart, kept.text))] = kRemoved;
  kept.text = Text();
  free_folders_.push_back(folder);
}

ExportPaths::Id ExportPaths::find(PathView path) const {
  if (slots_.empty()) return kNone;
  const auto id = slots_[entry_slot(path, hash_more(kHashStart, path))];
  return id == kEmpty ? kNone : id;
}

ExportPaths::Id ExportPaths::hold(PathView path, Holder holder) {
  const auto hash = hash_more(kHashStart, path);
  if (slots_.empty()) rehash_entries(kFirstSlots);
  auto at = entry_slot(path, hash);
  if (slots_[at] != kEmpty) {
    entries_[slots_[at]].holders |= holder;
    return slots_[at];
  }
  // Removed slots count as used. With 44 of 64 used, one more is too many (450 > 448) and the
  // table is rebuilt, at the same size if few are live. That moves the slots, so `at` is looked up
  // again.
  if (crowded(slots_used_, slots_.size())) {
    rehash_entries(slots_for(entries_.size() - free_.size() + 1));
    at = entry_slot(path, hash);
  }
  Id id = 0;
  if (free_.empty()) {
    id = static_cast<Id>(entries_.size());
    entries_.emplace_back();
  } else {
    id = free_.back();
    free_.pop_back();
  }
  const auto split = name_start(path);
  const auto name = path.substr(split);
  auto& entry = entries_[id];
  entry.folder = hold_folder(path.substr(0, split));
  entry.name_at = static_cast<std::uint32_t>(names_.size());
  entry.name_length = static_cast<std::uint32_t>(name.size());
  entry.holders = holder;
  names_.append(name);
  slots_[at] = id;
  ++slots_used_;
  return id;
}

void ExportPaths::release(Id id, Holder holder) {
  if (!held(id, holder)) return;
  auto& entry = entries_[id];
  entry.holders = static_cast<std::uint8_t>(entry.holders & ~holder);
  if (entry.holders != 0) return;
  // Finding the slot takes the whole path, so this precedes `release_folder`, which may clear the
  // folder's text, and the reset of the entry.
  slots_[entry_slot(path(id).native(), hash_of(entry))] = kRemoved;
  release_folder(entry.folder);
  dead_name_chars_ += entry.name_length;
  entry = Entry{};
  free_.push_back(id);
  if (dead_name_chars_ > kDeadNamesKept && dead_name_chars_ > names_.size() / 2) compact_names();
  // Removed slots only ever go at a rehash; a table mostly of them is rebuilt smaller.
  if (slots_.size() > kFirstSlots && slots_used_ > 4 * (entries_.size() - free_.size()) + 64) {
    // With 100 live paths this runs once 465 slots are used, and leaves a table of 256.
    rehash_entries(slots_for(entries_.size() - free_.size()));
  }
}

void ExportPaths::compact_names() {
  Text kept;
  kept.reserve(names_.size() - dead_name_chars_);
  for (auto& entry : entries_) {
    if (entry.holders == 0) continue;
    // Taken before `name_at` changes, since the view is cut from the old `names_` at the old
    // position. Ids stay the same; only positions move.
    const auto name = name_of(entry);
    entry.name_at = static_cast<std::uint32_t>(kept.size());
    kept.append(name);
  }
  names_ = std::move(kept);
  dead_name_chars_ = 0;
}

fs::path ExportPaths::path(Id id) const {
  const auto& entry = entries_[id];
  Text text;
  text.reserve(folders_[entry.folder].text.size() + entry.name_length);
  text.append(folders_[entry.folder].text);
  text.append(name_of(entry));
  return fs::path(std::move(text));
}

bool ExportPaths::starts_with(Id id, PathView folder) const {
  // The folder's text is enough to compare, as `folder` ends with a separator: "/a/b/" covers
  // "/a/b/c/" but not "/a/bc/".
  const PathView own = folders_[entries_[id].folder].text;
  return own.starts_with(folder);
}

std::size_t ExportPaths::count(Holder holder) const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(),
                    [holder](const Entry& e) { return (e.holders & holder) != 0; }));
}

std::vector<ExportPaths::Id> ExportPaths::held_by(Holder holder) const {
  // A separate list in ascending order, so a caller may release ids while going through it, as
  // `DigestStore::save` does.
  std::vector<Id> out;
  for (Id id = 0; id < entries_.size(); ++id) {
    if ((entries_[id].holders & holder) != 0) out.push_back(id);
  }
  return out;
}

}  // namespace bridge
