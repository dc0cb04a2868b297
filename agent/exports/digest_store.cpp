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

std::string DigestStore::digest(const fs::path& path, const FileIdentity& id) {
  if (auto it = digests_.find(path); it != digests_.end() && it->second.identity == id) {
    return it->second.hex;
  }
  auto hex = sha256_file(path);
  digests_[path] = {id, hex};
  changed_ = true;
  return hex;
}

std::string DigestStore::known(const fs::path& path, const FileIdentity& id) const {
  const auto it = digests_.find(path);
  return it != digests_.end() && it->second.identity == id ? it->second.hex : std::string();
}

void DigestStore::remember(const fs::path& path, const FileIdentity& id, std::string hex) {
  auto& entry = digests_[path];
  if (entry.identity == id && entry.hex == hex) return;
  entry = {id, std::move(hex)};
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
      digests_[path_from_utf8(e.at("path").as_string())] = {id, std::string(hex)};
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
    const auto name = path_to_utf8(it->first);
    // A name that is not valid UTF-8 would make the whole store unreadable.
    if (!file_identity(it->first, Links::refuse) || !is_valid_utf8(name)) {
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
    e["sha256"] = it->second.hex;
    entries.push_back(std::move(e));
    ++it;
  }
  json::object store;
  store["digests"] = std::move(entries);
  write_json_file(store_, store);
  changed_ = false;
}

}  // namespace bridge
