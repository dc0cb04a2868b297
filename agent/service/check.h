#pragma once
// The self-check behind `--check`: reads the configuration without rewriting it and tells,
// one line per check, whether the set-up can work and what to do when it cannot.

#include <filesystem>
#include <ostream>

namespace bridge {

// Prints "ok", "warn" or "fail" with the check's name and advice for each check to `out`;
// returns 0 when nothing failed and 1 otherwise.
int run_checks(const std::filesystem::path& config_path, std::ostream& out);

}  // namespace bridge
