// The real shell, context and embedded page with a dispatcher of probe commands instead of the
// program's, for window tests of the shell itself and for its benchmarks. The page's own
// app_info is not among them, so the page shows the shell's rejection in its loading view.
//
//   probe_echo {...}                 resolves with the arguments
//   probe_bytes {size}               resolves with `size` raw bytes made on the blocking pool
//                                    (byte i is i * 31 mod 256)
//   probe_reject_json {value}        rejects with the JSON value
//   probe_channel {onProgress, count} sends {"n": i} for i < count from the pool, then resolves
//                                    with count
//   probe_drop                       handled, but its responder is dropped unanswered
//   probe_twice                      resolves with 1, then tries to resolve with 2
//   probe_throw {standard}           throws from the dispatcher: a std::runtime_error when
//                                    `standard` is true, an int otherwise
//   probe_seen {text?}               resolves with {"seen": n, "length": L}: n counts the calls
//                                    that reached the dispatcher before this one, L is the byte
//                                    length of `text` (0 without it)
//   probe_stall                      resolves with the longest time in ms between two turns of
//                                    the main loop since the previous probe_stall (a 2 ms ticker)
//
// With VOSSEL_PROBE_BROKEN_ICON=1 the bundle's icon images are replaced by bytes that are no PNG.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <glib.h>

#include "config/context.h"
#include "shell/gtk/shell.h"

namespace {

using nlohmann::json;

// The longest gap between two ticks of a short main-loop timer, since it was last read.
struct Ticker {
  gint64 last = 0;
  gint64 longest = 0;
};
Ticker ticker;

gboolean tick(gpointer) {
  const gint64 now = g_get_monotonic_time();
  if (ticker.last != 0) ticker.longest = std::max(ticker.longest, now - ticker.last);
  ticker.last = now;
  return G_SOURCE_CONTINUE;
}

bool dispatch(shell::Invoke call) {
  static std::uint64_t dispatched = 0;
  const auto seen = dispatched++;

  const auto& name = call.command;
  if (name == "probe_echo") {
    call.responder->resolve_json(call.args.dump());
  } else if (name == "probe_bytes") {
    const auto size = call.args.value("size", std::size_t{0});
    call.app->spawn_blocking([size, responder = std::shared_ptr(std::move(call.responder))] {
      std::vector<std::uint8_t> bytes(size);
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
      responder->resolve_bytes(std::move(bytes));
    });
  } else if (name == "probe_reject_json") {
    call.responder->reject_json(call.args.value("value", json()).dump());
  } else if (name == "probe_channel") {
    auto channel = shell::channel_arg(call, "onProgress");
    if (!channel) {
      call.responder->reject_text(channel.error());
      return true;
    }
    const auto count = call.args.value("count", 0);
    call.app->spawn_blocking([count, channel = *channel, responder = std::shared_ptr(std::move(call.responder))] {
      for (int i = 0; i < count; ++i) channel->send(json{{"n", i}}.dump());
      responder->resolve_json(json(count).dump());
    });
  } else if (name == "probe_seen") {
    const auto text = call.args.find("text");
    const auto length = text != call.args.end() && text->is_string() ? text->get_ref<const std::string&>().size() : 0;
    call.responder->resolve_json(json{{"seen", seen}, {"length", length}}.dump());
  } else if (name == "probe_stall") {
    if (ticker.last == 0) g_timeout_add(2, tick, nullptr);
    call.responder->resolve_json(json(static_cast<double>(ticker.longest) / 1000.0).dump());
    ticker.longest = 0;
    ticker.last = g_get_monotonic_time();
  } else if (name == "probe_drop") {
    call.responder.reset();
  } else if (name == "probe_throw") {
    if (call.args.value("standard", false)) throw std::runtime_error("the probe gave up");
    throw 42;
  } else if (name == "probe_twice") {
    call.responder->resolve_json("1");
    call.responder->resolve_json("2");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  static const std::uint8_t not_png[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  static const config::IconImage broken_icon[] = {{"32x32.png", not_png}};
  const char* broken = std::getenv("VOSSEL_PROBE_BROKEN_ICON");
  const auto icons = broken != nullptr && std::string_view(broken) == "1" ? std::span<const config::IconImage>(broken_icon)
                                                                          : config::embedded_icons();
  auto context = config::generated_context(config::embedded_asset_record(), icons);
  if (!context) {
    fmt::print(stderr, "{}\n", context.error());
    return 101;
  }
  auto application = shell::Builder().plugin(shell::dialog_facility()).invoke_handler(dispatch).build(std::move(*context));
  if (!application) {
    fmt::print(stderr, "error while starting the probe: {}\n", application.error());
    return 101;
  }
  application->run(nullptr);
}
