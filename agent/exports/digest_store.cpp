#include "agent/exports/digest_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <vector>

#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/sha256.h"

namespace bridge {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {
// Room for the digests of some hundred thousand exports.
constexpr std::int64_t kMaxStoreBytes = std::int64_t{64} << 20;
}  // namespace

std::string sha256_file(const fs::path& path, std::size_t chunk_size) {
  // An export is only ever read as the file in the export folder, never through a link.
  InputFile file(path, Links::refuse);
  Sha256 digest;
  std::vector<char> buffer(chunk_size == 0 ? 1 : chunk_size);
  for (;;) {
    const auto n = file.read(buffer.data(), buffer.size());
    if (n == 0) break;
    digest.update(buffer.data(), n);
  }
  const auto bytes = digest.finish();
  return hex_lower({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

DigestStore::Entry& DigestStore::entry(const fs::path& path) {
  if (const auto it = digests_.find(path_view(path)); it != digests_.end()) return it->second;
  return digests_.try_emplace(PathText(path_view(path), &records_)).first->second;
}

std::string DigestStore::digest(const fs::path& path, const FileIdentity& id) {
  if (auto it = digests_.find(path_view(path)); it != digests_.end() && it->second.identity == id) {
    return it->second.text();
  }
  auto hex = sha256_file(path);
  remember(path, id, hex);
  return hex;
}

std::string DigestStore::known(const fs::path& path, const FileIdentity& id) const {
  const auto it = digests_.find(path_view(path));
  return it != digests_.end() && it->second.identity == id ? it->second.text() : std::string();
}

void DigestStore::remember(const fs::path& path, const FileIdentity& id, std::string hex) {
  if (hex.size() != 64) return;
  auto& kept = entry(path);
  if (kept.identity == id && kept.text() == hex) return;
  kept.identity = id;
  std::copy(hex.begin(), hex.end(), kept.hex.begin());
  changed_ = true;
}

DigestStore::DigestStore(fs::path store) : store_(std::move(store)) {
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
      auto& kept = entry(path_from_utf8(e.at("path").as_string()));
      kept.identity = id;
      std::copy(hex.begin(), hex.end(), kept.hex.begin());
    }
  } catch (const std::exception& e) {
    load_error_ = e.what();
    digests_.clear();
  }
}

void DigestStore::save() {
  if (store_.empty() || !changed_) return;
  json::array entries;
  for (auto it = digests_.begin(); it != digests_.end();) {
    const fs::path path(it->first);
    const auto name = path_to_utf8(path);
    // A name that is not valid UTF-8 would make the whole store unreadable.
    if (!file_identity(path, Links::refuse) || !is_valid_utf8(name)) {
      it = digests_.erase(it);
      continue;
    }
    const auto& id = it->second.identity;
    json::object e;
    e["path"] = name;
    e["device"] = id.device;
    e["inode"] = id.inode;
    e["size"] = id.size;
    e["modified_ns"] = id.modified_ns;
    e["changed_ns"] = id.changed_ns;
    e["sha256"] = it->second.text();
    entries.push_back(std::move(e));
    ++it;
  }
  json::object store;
  store["digests"] = std::move(entries);
  write_json_file(store_, store);
  changed_ = false;
}

}  // namespace bridge
