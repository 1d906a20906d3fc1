#pragma once

#include "shell/gtk/shell.h"

namespace app {

// The windowed application: builds the context on a start-up thread, runs the shell's event loop
// and never returns. A fatal start-up error ends the process with exit code 101.
int run_windowed();

// The run-event hook: on the exit event, stops every registered bridge server (kill, wait,
// reap), or nothing when the registry's lock is broken. Every other event is ignored.
void stop_bridges_on_exit(shell::App& app, shell::RunEvent event);

}  // namespace app
