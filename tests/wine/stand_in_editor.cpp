// Stands in for the editor in the Windows end-to-end tests: records that it was started,
// and in which folder, then ends.

#include <filesystem>
#include <fstream>

int main() {
  std::ofstream("editor-started.txt") << std::filesystem::current_path().string() << "\n";
  return 0;
}
