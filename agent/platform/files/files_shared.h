#pragma once
// What the file functions of every system share: the names of hidden temporaries and the
// text of a failure. Internal to the file functions (files.cpp and its per-system files).

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace bridge::files_detail {

// "<what> <path>: <the system's text for error>".
std::string describe(const std::filesystem::path& path, const std::string& what, int error);

// ".<target name>.<digits>-<digits>.<kind>", unique in this process and unlikely elsewhere.
std::filesystem::path temporary_name(const std::filesystem::path& target, const char* kind);

// Whether `name` has the form `temporary_name` gives for `kind`; with a `target`, of that
// target only.
bool is_temporary_name(const std::filesystem::path& name, std::string_view kind,
                       const std::filesystem::path& target = {});

// Creates the one folder `folder` (its parent exists): errc::file_exists when something
// stands at its name, the system's error for any other refusal. Made for the user alone.
std::error_code make_folder(const std::filesystem::path& folder);

// The note kept beside the partial file `partial` (".x.1-2.part" -> ".x.1-2.note").
std::filesystem::path note_of(const std::filesystem::path& partial);

}  // namespace bridge::files_detail
