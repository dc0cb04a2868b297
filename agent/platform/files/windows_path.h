#pragma once
// The form in which Windows' file functions take a path of any length: "\\?\C:\..." for a
// drive, "\\?\UNC\server\share\..." for a share. Windows passes such a path to the file
// system as it stands, past the 260-character limit that applies otherwise (unless the
// system's long-path policy is on), so it must already be what Windows would make of an
// ordinary one: absolute, with backslashes only, without "." and "..", and without the dots
// and spaces that Windows drops from the end of a name. Only the file functions get this
// form; what people see, what manifests hold, and what goes to the shell or to a program
// being started stays ordinary. Pure text work, so that it reads the same on every system.

#include <filesystem>
#include <string>
#include <string_view>

namespace bridge {

// `path` in the long form. A relative path, a drive-relative one ("C:clip") and one rooted
// without a drive ("\clip") are taken against `current`, an absolute folder in ordinary form
// (the process's working folder). A path in the long form already, or a device path
// ("\\.\..."), is left as it is; an empty path stays empty. ".." never climbs above the
// drive's root or the share.
std::wstring long_path_form(std::wstring_view path, std::wstring_view current);

// `path` in the long form against the process's working folder: what every file function of
// the Windows build is handed. Windows only (defined in files_windows.cpp); for the file
// functions of other rooms of the platform folder too (change notification, cloud folders).
std::wstring system_path(const std::filesystem::path& path);

}  // namespace bridge
