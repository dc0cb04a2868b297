#include "agent/platform/files/windows_path.h"

#include <vector>

namespace bridge {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

bool has_drive(std::wstring_view path) {
  return path.size() >= 2 && is_drive_letter(path[0]) && path[1] == L':';
}

bool is_unc(std::wstring_view path) {
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

// The names of `text` between separators, in order.
std::vector<std::wstring_view> names_of(std::wstring_view text) {
  std::vector<std::wstring_view> names;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = at;
    while (end < text.size() && !is_separator(text[end])) ++end;
    if (end > at) names.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// A path split into its root ("C:" or "UNC\server\share") and its names below it.
struct Split {
  std::wstring root;
  std::vector<std::wstring_view> names;
};

// Splits an absolute path; the names of a share's root are its first two.
Split split_absolute(std::wstring_view path) {
  Split split;
  if (has_drive(path)) {
    split.root = std::wstring(1, upper(path[0])) + L":";
    split.names = names_of(path.substr(2));
    return split;
  }
  auto names = names_of(path);
  split.root = L"UNC";
  std::size_t i = 0;
  for (; i < names.size() && i < 2; ++i) split.root += L"\\" + std::wstring(names[i]);
  split.names.assign(names.begin() + static_cast<std::ptrdiff_t>(i), names.end());
  return split;
}

// Windows drops the dots and spaces that end a name ("clip." is "clip"); "." and ".." stay.
std::wstring_view as_windows_takes(std::wstring_view name) {
  if (name == L"." || name == L"..") return name;
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.remove_suffix(1);
  return name;
}

}  // namespace

std::wstring long_path_form(std::wstring_view path, std::wstring_view current) {
  if (path.empty()) return {};
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return std::wstring(path);

  Split split;
  std::vector<std::wstring_view> rest;
  if (is_unc(path) || (has_drive(path) && path.size() > 2 && is_separator(path[2]))) {
    split = split_absolute(path);
  } else {
    const auto base = split_absolute(current);
    if (has_drive(path) && (!has_drive(current) || upper(path[0]) != upper(current[0]))) {
      // Relative to another drive's working folder, which this process does not keep: its
      // root.
      split.root = std::wstring(1, upper(path[0])) + L":";
    } else {
      split.root = base.root;
      // Rooted without a drive: the root of the working folder's drive or share.
      if (has_drive(path) || !is_separator(path[0])) split.names = base.names;
    }
    rest = names_of(has_drive(path) ? path.substr(2) : path);
  }
  split.names.insert(split.names.end(), rest.begin(), rest.end());

  std::vector<std::wstring_view> kept;
  for (const auto name : split.names) {
    const auto taken = as_windows_takes(name);
    if (taken.empty() || taken == L".") continue;
    if (taken == L"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(taken);
  }
  std::wstring out = L"\\\\?\\" + split.root + L"\\";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += L'\\';
    out += kept[i];
  }
  return out;
}

}  // namespace bridge
