#include "agent/exports/digest_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <vector>

#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/files/sha256.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {
// Room for the digests of some hundred thousand exports.
constexpr std::int64_t kMaxStoreBytes = std::int64_t{64} << 20;
}  // namespace

std::string DigestStore::Entry::text() const { return hex_lower({bytes.data(), bytes.size()}); }

const DigestStore::Entry* DigestStore::find(const fs::path& path) const {
  const auto id = paths_.find(path_view(path));
  return paths_.held(id, ExportPaths::kDigested) ? &digests_[id] : nullptr;
}

bool DigestStore::keep(const fs::path& path, const FileIdentity& id, std::string_view hex) {
  const auto bytes = bytes_from_hex(hex);
  if (bytes.size() != Entry{}.bytes.size()) return false;
  const auto at = paths_.hold(path_view(path), ExportPaths::kDigested);
  if (at >= digests_.size()) digests_.resize(at + 1);
  auto& kept = digests_[at];
  if (kept.identity == id && std::equal(bytes.begin(), bytes.end(), kept.bytes.begin())) {
    return false;
  }
  kept.identity = id;
  std::copy(bytes.begin(), bytes.end(), kept.bytes.begin());
  return true;
}

std::string DigestStore::digest(const fs::path& path, const FileIdentity& id) {
  if (const auto* kept = find(path); kept != nullptr && kept->identity == id) return kept->text();
  auto hex = sha256_file(path);
  remember(path, id, hex);
  return hex;
}

std::string DigestStore::known(const fs::path& path, const FileIdentity& id) const {
  const auto* kept = find(path);
  return kept != nullptr && kept->identity == id ? kept->text() : std::string();
}

void DigestStore::remember(const fs::path& path, const FileIdentity& id, std::string hex) {
  if (hex.size() != 64) return;
  if (keep(path, id, hex)) changed_ = true;
}

DigestStore::DigestStore(ExportPaths& paths, fs::path store)
    : paths_(paths), store_(std::move(store)) {
  if (store_.empty() || !file_identity(store_)) return;
  // The store only spares reading files again: when it cannot be used it is rebuilt.
  try {
    const auto text = read_file(store_, kMaxStoreBytes);
    const auto value = parse_json(text);
    const auto& entries = value.at("digests").as_array();
    for (const auto& item : entries) {
      const auto& e = item.as_object();
      FileIdentity id;
      id.device = e.at("device").to_number<std::uint64_t>();
      id.inode = e.at("inode").to_number<std::uint64_t>();
      id.size = e.at("size").to_number<std::int64_t>();
      id.modified_ns = e.at("modified_ns").to_number<std::int64_t>();
      id.changed_ns = e.at("changed_ns").to_number<std::int64_t>();
      id.regular = true;
      const auto& hex = e.at("sha256").as_string();
      if (hex.size() != 64) continue;
      keep(path_from_utf8(e.at("path").as_string()), id, hex);
    }
  } catch (const std::exception& e) {
    load_error_ = e.what();
    for (const auto at : paths_.held_by(ExportPaths::kDigested)) {
      paths_.release(at, ExportPaths::kDigested);
    }
    digests_.clear();
  }
}

void DigestStore::save() {
  if (store_.empty() || !changed_) return;
  json::array entries;
  for (const auto at : paths_.held_by(ExportPaths::kDigested)) {
    const auto path = paths_.path(at);
    const auto name = path_to_utf8(path);
    // A name that is not valid UTF-8 would make the whole store unreadable.
    if (!file_identity(path, Links::refuse) || !is_valid_utf8(name)) {
      digests_[at] = Entry{};
      paths_.release(at, ExportPaths::kDigested);
      continue;
    }
    const auto& id = digests_[at].identity;
    json::object e;
    e["path"] = name;
    e["device"] = id.device;
    e["inode"] = id.inode;
    e["size"] = id.size;
    e["modified_ns"] = id.modified_ns;
    e["changed_ns"] = id.changed_ns;
    e["sha256"] = digests_[at].text();
    entries.push_back(std::move(e));
  }
  json::object store;
  store["digests"] = std::move(entries);
  write_json_file(store_, store);
  changed_ = false;
}

}  // namespace bridge
