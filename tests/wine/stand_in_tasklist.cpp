// Stands in for Windows' tasklist, which Wine only stubs: writes the bytes of the file named
// by STAND_IN_TASKLIST_OUTPUT, as the real one writes its table in the ANSI code page.

#include <cstdlib>
#include <fstream>
#include <iostream>

int main() {
  const char* canned = std::getenv("STAND_IN_TASKLIST_OUTPUT");
  if (canned == nullptr) return 1;
  std::ifstream in(canned, std::ios::binary);
  std::cout << in.rdbuf();
  return 0;
}
