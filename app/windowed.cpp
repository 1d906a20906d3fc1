#include "app/windowed.h"

#include <cstdio>

namespace app {

int run_windowed() {
  std::fprintf(stderr, "error while starting Vossel: the window is not built yet\n");
  return 101;
}

}  // namespace app
