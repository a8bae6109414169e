#include "cli/root.h"

#include <cstdio>

namespace cli {
int Execute(int, char**) {
  std::puts("5.2.17 linux-amd64");
  return 0;
}
}  // namespace cli
