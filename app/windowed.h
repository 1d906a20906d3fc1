#pragma once

namespace app {

// The windowed application; returns the process's exit code.
int run_windowed();

}  // namespace app
