// The client of vossel-kokoro-probe (probe_main.cpp): the library's own front end, run in a helper
// process on a measuring model of the real model's shape, says which token vectors a text becomes.
// A text the library would end the process on ends only the helper.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/process.h"

namespace core {

// What the library made of a text: each model run's vector length, its two pads included, in order;
// and whether it got through the text (false: it ended the helper's process on the next vector).
struct KokoroMeasure {
  std::vector<std::size_t> vectors;
  bool complete = false;
};

// Tokens kept free under the longest vector the library takes (the model's limit plus its pads,
// less one: 511 for 510), for what the engine's espeak remembers of earlier texts that the
// helper's does not. A vector of exactly that length is the library's own cut of a long sentence,
// which it makes wherever the sentence's tokens fall, and needs no margin.
inline constexpr std::size_t KOKORO_PROBE_MARGIN = 3;

// Whether the library takes the measured text in one call on a model whose limit is `max_tokens`
// (style_dim's first value), the margin kept.
bool kokoro_measure_fits(const KokoroMeasure& measure, std::size_t max_tokens);

// The helper program: $VOSSEL_KOKORO_PROBE when set (tests use stand-ins), else vossel-kokoro-probe
// beside the program.
std::filesystem::path kokoro_probe_program();

// One helper, started on the first measure and again after a text ended it. A helper that cannot
// start, hangs (no answer in 10 s) or dies on a one-letter text is not tried again: every later
// measure fails, and the caller keeps the per-character bound. A forked copy of the program starts
// a helper of its own. Safe to share between threads; measures run one at a time.
class KokoroProbe {
 public:
  KokoroProbe(std::filesystem::path program, std::filesystem::path model_dir, std::string espeak_data_path);
  KokoroProbe(const KokoroProbe&) = delete;
  KokoroProbe& operator=(const KokoroProbe&) = delete;
  ~KokoroProbe();

  std::expected<KokoroMeasure, std::string> measure(std::int32_t sid, std::string_view extra,
                                                    std::string_view text);

 private:
  std::expected<void, std::string> start_locked();
  std::expected<KokoroMeasure, std::string> exchange(std::int32_t sid, std::string_view extra,
                                                     std::string_view text);
  void stop_locked();
  bool send_all(std::string_view bytes) const;
  // A line without its end; false when the helper closed, died or stayed silent too long.
  bool read_line(std::string& line);

  const std::filesystem::path program_, model_dir_;
  const std::string data_path_;
  std::mutex mutex_;
  Child helper_;
  UniqueFd socket_;  // the parent's end; the helper has the other as stdin and stdout
  pid_t owner_ = -1;  // the process that started the helper
  std::string buffer_;
  bool timed_out_ = false;
  std::string broken_;  // why the probe is not used again; empty while it is
};

}  // namespace core
