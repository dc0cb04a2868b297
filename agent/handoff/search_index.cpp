/*
 * Packs manifest summaries into two growing buffers, one for names and one for facts, and rebuilds
 * a summary only when a visit needs it. Small entries hold offsets into both buffers, and ordering
 * moves just those entries. Adding appends to the buffers, while forgetting drops the entry and
 * counts its bytes as dead until a compaction copies the live ones out. Sorting may be put off
 * until the next visit.
 */
#include "agent/handoff/search_index.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace bridge {

namespace {

// The fixed part of one manifest's packed facts; its texts (id, folded suggested name, upper
// episode and scene codes) and returned digests follow it.
struct Head {
  double created_at = 0.0;
  std::array<std::uint32_t, 4> text_sizes{};
  std::uint32_t returned = 0;
  bool usable = false;
  bool has_canvas_key = false;
};

// This order is the storage order of the texts; `summary_of` must list the same four fields in the
// same order to read them back.
std::array<const std::string*, 4> texts_of(const ManifestSummary& summary) {
  return {&summary.handoff_id, &summary.folded_suggested_name, &summary.upper_episode_code,
          &summary.upper_scene_code};
}

// Copied out rather than cast in place, because texts of any length precede a later head and can
// leave it unaligned.
Head head_at(const std::vector<char>& facts, std::uint32_t at) {
  Head head;
  std::memcpy(&head, facts.data() + at, sizeof head);
  return head;
}

// With texts of 10, 5, 4 and 3 bytes and two digests, this is sizeof(Head) + 16 + 22.
std::size_t packed_size(const Head& head) {
  std::size_t size = sizeof(Head) + head.returned * sizeof(std::uint64_t);
  for (const auto n : head.text_sizes) size += n;
  return size;
}

}  // namespace

SearchIndex::SearchIndex(std::function<bool(PathView, PathView)> name_less)
    : name_less_(std::move(name_less)) {}

// Does not look for an entry already under this name: a second call adds another, and `forget`
// removes one per call.
void SearchIndex::keep(int place, PathView name, const ManifestSummary& summary, bool in_order) {
  Head head;
  head.created_at = summary.created_at;
  const auto texts = texts_of(summary);
  for (std::size_t i = 0; i < texts.size(); ++i)
    head.text_sizes[i] = static_cast<std::uint32_t>(texts[i]->size());
  head.returned = static_cast<std::uint32_t>(summary.returned.size());
  head.usable = summary.usable;
  head.has_canvas_key = summary.has_canvas_key;

  // Offsets, unlike pointers, stay valid when the buffers grow; they must be taken before the
  // appends below.
  const Entry entry{static_cast<std::uint32_t>(names_.size()),
                    static_cast<std::uint32_t>(facts_.size()), place};
  names_.insert(names_.end(), name.begin(), name.end());
  names_.push_back(0);
  const auto* bytes = reinterpret_cast<const char*>(&head);
  facts_.insert(facts_.end(), bytes, bytes + sizeof head);
  for (const auto* text : texts) facts_.insert(facts_.end(), text->begin(), text->end());
  if (!summary.returned.empty()) {
    const auto* returned = reinterpret_cast<const char*>(summary.returned.data());
    facts_.insert(facts_.end(), returned,
                  returned + summary.returned.size() * sizeof(std::uint64_t));
  }

  // The name is already in `names_`, as `before` reads it from there. An ordered insert needs a
  // sorted list; otherwise the entry waits for the next sort.
  if (in_order && sorted_) {
    entries_.insert(
        std::upper_bound(entries_.begin(), entries_.end(), entry,
                         [this](const Entry& a, const Entry& b) { return before(a, b); }),
        entry);
  } else {
    entries_.push_back(entry);
    sorted_ = entries_.size() < 2;
  }
}

// Scans every entry, since the order starts with a place the caller does not give. Erasing leaves
// the others in order, so `sorted_` still holds.
void SearchIndex::forget(PathView name) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& entry) { return name_of(entry) == name; });
  if (it == entries_.end()) return;
  forgotten_names_ += name.size() + 1;
  forgotten_facts_ += facts_size(*it);
  entries_.erase(it);
  // With 5000 dead bytes, a 9000-byte buffer is compacted and a 12000-byte one is not. Names are
  // compacted along with the facts.
  if (forgotten_facts_ > 4096 && forgotten_facts_ * 2 > facts_.size()) compact();
}

void SearchIndex::clear() {
  entries_.clear();
  entries_.shrink_to_fit();
  names_.clear();
  names_.shrink_to_fit();
  facts_.clear();
  facts_.shrink_to_fit();
  forgotten_names_ = forgotten_facts_ = 0;
  sorted_ = true;
}

// `visit` must not change the index: that could invalidate both this loop and the name view it was
// given.
void SearchIndex::each(const std::function<void(PathView, ManifestSummary)>& visit) const {
  sort();
  for (const auto& entry : entries_) visit(name_of(entry), summary_of(entry));
}

PathView SearchIndex::name_of(const Entry& entry) const {
  return PathView(names_.data() + entry.name_at);
}

ManifestSummary SearchIndex::summary_of(const Entry& entry) const {
  const Head head = head_at(facts_, entry.facts_at);
  ManifestSummary summary;
  summary.created_at = head.created_at;
  summary.usable = head.usable;
  summary.has_canvas_key = head.has_canvas_key;
  std::size_t at = entry.facts_at + sizeof head;
  const std::array<std::string*, 4> texts = {&summary.handoff_id, &summary.folded_suggested_name,
                                             &summary.upper_episode_code,
                                             &summary.upper_scene_code};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    texts[i]->assign(facts_.data() + at, head.text_sizes[i]);
    at += head.text_sizes[i];
  }
  summary.returned.resize(head.returned);
  // An empty vector may hold no storage at all, which memcpy must not be given.
  if (head.returned > 0) {
    std::memcpy(summary.returned.data(), facts_.data() + at, head.returned * sizeof(std::uint64_t));
  }
  return summary;
}

std::size_t SearchIndex::facts_size(const Entry& entry) const {
  return packed_size(head_at(facts_, entry.facts_at));
}

bool SearchIndex::before(const Entry& a, const Entry& b) const {
  if (a.place != b.place) return a.place < b.place;
  return name_less_(name_of(a), name_of(b));
}

// Changes mutable state from const calls, so even concurrent visits need the owner's lock.
void SearchIndex::sort() const {
  if (sorted_) return;
  std::stable_sort(entries_.begin(), entries_.end(),
                   [this](const Entry& a, const Entry& b) { return before(a, b); });
  sorted_ = true;
}

// Sizes and names are read through the old offsets, so each entry is overwritten only after its
// bytes are copied. Entry order is unchanged.
void SearchIndex::compact() {
  std::vector<std::filesystem::path::value_type> names;
  std::vector<char> facts;
  names.reserve(names_.size() - forgotten_names_);
  facts.reserve(facts_.size() - forgotten_facts_);
  for (auto& entry : entries_) {
    const auto name = name_of(entry);
    const auto size = facts_size(entry);
    const auto name_at = static_cast<std::uint32_t>(names.size());
    const auto facts_at = static_cast<std::uint32_t>(facts.size());
    names.insert(names.end(), name.begin(), name.end());
    names.push_back(0);
    facts.insert(facts.end(), facts_.begin() + entry.facts_at,
                 facts_.begin() + static_cast<std::ptrdiff_t>(entry.facts_at + size));
    entry = Entry{name_at, facts_at, entry.place};
  }
  names_ = std::move(names);
  facts_ = std::move(facts);
  forgotten_names_ = forgotten_facts_ = 0;
}

}  // namespace bridge
