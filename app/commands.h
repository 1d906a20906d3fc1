// The command dispatcher and the page's six commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "shell/invoke.h"

namespace app {

// The one form in which every command of the program rejects: {"code":"error","message":...}.
std::string command_error_value(std::string_view message);

// Handles the six command names (exact match); false for any other, which the shell rejects.
bool dispatch_command(shell::Invoke call);

// The app_info reply, compact JSON.
std::string app_info_json(const Settings& settings);

// The path that export_wav writes: ".wav" appended when the last component has no extension
// (a "." at a position other than its first character).
std::string with_wav_extension(std::string_view path);

}  // namespace app
