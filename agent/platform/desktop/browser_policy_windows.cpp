/*
 * Reads the browsers' loopback and local network policies from the registry, and adds or takes
 * back such entries for the current user. Reading walks the machine's hive and then the user's,
 * with one record per policy key that exists. Adding writes numbered values under the user's
 * policy keys and notes each one's path under kRecordKey. Removal works from that record alone, so
 * entries it does not name are left in place; the record itself goes last.
 */
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/desktop/browser_policy.h"
#include "agent/platform/files/files.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

// `name` is what the records report; `key` is relative to a hive root, so the same row serves both
// HKLM and HKCU.
struct Browser {
  const char* name;
  const wchar_t* key;
};
constexpr Browser kChromiumBrowsers[] = {{"Chrome", L"Software\\Policies\\Google\\Chrome"},
                                         {"Edge", L"Software\\Policies\\Microsoft\\Edge"},
                                         {"Chromium", L"Software\\Policies\\Chromium"}};
constexpr const wchar_t* kFirefoxKey = L"Software\\Policies\\Mozilla\\Firefox\\LocalNetworkAccess";
// What the installer added, one value per entry: "<key>\<value name>" under HKCU.
constexpr const wchar_t* kRecordKey = L"Software\\TEVAK\\JianyingBridge\\BrowserPolicy";
constexpr const char* kWrittenPolicies[] = {"LoopbackNetworkAllowedForUrls",
                                            "LocalNetworkAccessAllowedForUrls"};

std::wstring wide(const std::string& text) { return path_from_utf8(text).wstring(); }
std::string utf8(const std::wstring& text) { return path_to_utf8(fs::path(text)); }

// Owns one open registry key and closes it at the end of its scope. A key that is absent or
// refused leaves a null handle instead of throwing, so callers test the object to tell the two
// outcomes apart.
class Key final {
 public:
  Key(HKEY root, const std::wstring& path, REGSAM access = KEY_READ) {
    if (RegOpenKeyExW(root, path.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

  // Every text value: name and data.
  std::vector<std::pair<std::wstring, std::wstring>> texts() const {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD name_size = 256;
      DWORD type = 0;
      BYTE data[4096];
      // One wchar_t is held back for a terminator, because the registry may store a REG_SZ without
      // one.
      DWORD data_size = sizeof(data) - sizeof(wchar_t);
      const auto status =
          RegEnumValueW(key_, i, name, &name_size, nullptr, &type, data, &data_size);
      if (status == ERROR_NO_MORE_ITEMS) break;
      // Values of other types are skipped, and so are those whose name or data exceeds the
      // buffers; the index still advances, so the values after them are read.
      if (status != ERROR_SUCCESS || type != REG_SZ) continue;
      // Ends the text just behind the bytes received: for an unterminated "ab", 4 bytes long,
      // bytes 4 and 5 become zero.
      data[data_size] = 0;
      data[data_size + 1] = 0;
      out.emplace_back(std::wstring(name, name_size),
                       std::wstring(reinterpret_cast<const wchar_t*>(data)));
    }
    return out;
  }

 private:
  HKEY key_ = nullptr;
};

std::string root_name(HKEY root) { return root == HKEY_LOCAL_MACHINE ? "HKLM\\" : "HKCU\\"; }

}  // namespace

std::vector<BrowserPolicy> read_browser_policies() {
  std::vector<BrowserPolicy> out;
  for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const auto& browser : kChromiumBrowsers) {
      for (const char* name : kLoopbackPolicies) {
        const std::wstring path = std::wstring(browser.key) + L"\\" + wide(name);
        const Key key(root, path);
        // A key that does not exist gives no record; one that exists without text values gives a
        // record with no patterns.
        if (!key) continue;
        BrowserPolicy policy{browser.name, name, {}, std::nullopt, root_name(root) + utf8(path)};
        for (const auto& [value_name, data] : key.texts()) policy.patterns.push_back(utf8(data));
        out.push_back(std::move(policy));
      }
    }
    const Key firefox(root, kFirefoxKey);
    // Firefox comes last for each root, so this only moves on to the next hive.
    if (!firefox) continue;
    BrowserPolicy policy{
        "Firefox", "LocalNetworkAccess", {}, std::nullopt, root_name(root) + utf8(kFirefoxKey)};
    DWORD enabled = 0;
    DWORD size = sizeof(enabled);
    // The flag accepts a DWORD only. A missing value or another type leaves `enabled` as nullopt,
    // so "not set" is not reported as "off".
    if (RegGetValueW(firefox.get(), nullptr, L"Enabled", RRF_RT_REG_DWORD, nullptr, &enabled,
                     &size) == ERROR_SUCCESS) {
      policy.enabled = enabled != 0;
    }
    out.push_back(std::move(policy));
  }
  return out;
}

// Adds each origin that a list does not hold yet and returns the full paths of the values written.
// Origins found from an earlier call are skipped and not returned. A failure throws partway, and
// entries completed before it stay written and recorded, so remove_user_browser_policies can still
// take them back.
std::vector<std::string> add_user_browser_policies(const std::vector<std::string>& origins) {
  std::vector<std::string> added;
  HKEY record = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                      &record, nullptr) != ERROR_SUCCESS) {
    throw IoError("cannot write the record of the browser policies under HKCU\\" +
                  utf8(kRecordKey));
  }
  // The create call above only makes sure the key exists; it is opened again here so that Key owns
  // the handle used from now on.
  const Key record_key(HKEY_CURRENT_USER, kRecordKey, KEY_READ | KEY_WRITE);
  RegCloseKey(record);
  // Record values are named 0, 1, 2 and so on, and are removed all together, so their count is the
  // next free name: with three recorded, the next is "3".
  auto recorded = record_key.texts().size();
  for (const auto& browser : kChromiumBrowsers) {
    // Entries are written for Chrome and Edge only, although reading covers Chromium too.
    if (std::string_view(browser.name) == "Chromium") continue;
    for (const char* name : kWrittenPolicies) {
      const std::wstring path = std::wstring(browser.key) + L"\\" + wide(name);
      HKEY created = nullptr;
      const auto status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                          KEY_READ | KEY_WRITE, nullptr, &created, nullptr);
      if (status != ERROR_SUCCESS) {
        throw IoError("cannot write the browser policy HKCU\\" + utf8(path) +
                      (status == ERROR_ACCESS_DENIED ? ": access denied (this key may be "
                                                       "writable by administrators only)"
                                                     : ""));
      }
      RegCloseKey(created);
      const Key list(HKEY_CURRENT_USER, path, KEY_READ | KEY_WRITE);
      const auto entries = list.texts();
      for (const auto& origin : origins) {
        const auto listed = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
          return utf8(entry.second) == origin;
        });
        if (listed) continue;
        // Chromium's lists are numbered values: the next number no entry uses.
        std::size_t number = entries.size() + 1;
        // `entries` is a snapshot taken before this loop over origins, so its size is only a
        // starting point. With values "1" and "3" the search starts at 3, finds it taken and
        // settles on 4. Values written for earlier origins are found the same way.
        for (;; ++number) {
          const auto candidate = std::to_wstring(number);
          if (RegGetValueW(list.get(), nullptr, candidate.c_str(), RRF_RT_ANY, nullptr, nullptr,
                           nullptr) != ERROR_SUCCESS) {
            break;
          }
        }
        const auto value_name = std::to_wstring(number);
        const auto data = wide(origin);
        // The recorded path has no hive prefix, because removal passes it to calls that already
        // name HKEY_CURRENT_USER.
        const auto entry = path + L"\\" + value_name;
        if (RegSetValueExW(list.get(), value_name.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) !=
                ERROR_SUCCESS ||
            RegSetValueExW(record_key.get(), std::to_wstring(recorded++).c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(entry.c_str()),
                           static_cast<DWORD>((entry.size() + 1) * sizeof(wchar_t))) !=
                ERROR_SUCCESS) {
          throw IoError("cannot write the browser policy HKCU\\" + utf8(path));
        }
        added.push_back("HKCU\\" + utf8(entry));
      }
    }
  }
  return added;
}

// Deletes the values named in the record, then the record. Without a record it changes nothing, so
// a second call has no effect.
void remove_user_browser_policies() {
  {
    const Key record(HKEY_CURRENT_USER, kRecordKey);
    if (!record) return;
    for (const auto& [name, entry] : record.texts()) {
      // The value name is a number without backslashes, so the last backslash separates it from
      // its key: "...\LoopbackNetworkAllowedForUrls\2" splits into the list's key and "2".
      const auto cut = entry.rfind(L'\\');
      if (cut == std::wstring::npos) continue;
      const auto key = entry.substr(0, cut);
      RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), entry.substr(cut + 1).c_str());
      // A list left empty is removed too; one with entries of IT's own stays.
      const Key list(HKEY_CURRENT_USER, key);
      DWORD values = 1, subkeys = 1;
      if (list &&
          RegQueryInfoKeyW(list.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                           &values, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
          values == 0 && subkeys == 0) {
        RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
      }
    }
  }
  // The scope above has ended, so the record's handle is closed before its key is deleted.
  RegDeleteKeyW(HKEY_CURRENT_USER, kRecordKey);
}

}  // namespace bridge
