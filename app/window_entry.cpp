// The exported entry of the window library (libvossel-window.so), looked up by main.
#include "app/windowed.h"

extern "C" __attribute__((visibility("default"))) int vossel_run_windowed() {
  return app::run_windowed();
}
