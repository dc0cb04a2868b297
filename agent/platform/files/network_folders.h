#pragma once
// Whether a folder lies on a network file system (an SMB share, a mapped drive, NFS, sshfs):
// there, change notification misses what other computers write and some servers drop it
// silently, and every look at a file is a round trip to the server. One file per system.
//
// For tests, the environment variable TEVAK_BRIDGE_TEST_NETWORK_FOLDER names a local folder
// that is taken for a network share: everything in it is reported as on "a test share", and
// change notification for its folders is dropped, as such a server would.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// The kind of network file system that holds `path` ("SMB", "NFS", "sshfs", "a network
// drive", "a network path" …), or nothing for a local disk or one that cannot be told. A
// path that does not exist yet is judged by the nearest folder above it that does.
std::optional<std::string> network_file_system_of(const std::filesystem::path& path);

// Whether `path` lies in the folder that tests take for a network share (see above).
bool in_test_network_folder(const std::filesystem::path& path);

// The type of the FUSE file system mounted at the longest mount point holding `path`, from
// the text of /proc/self/mountinfo ("fuse.sshfs" gives "sshfs"); empty when none is FUSE.
std::string fuse_type_at(std::string_view mountinfo, const std::filesystem::path& path);

}  // namespace bridge
