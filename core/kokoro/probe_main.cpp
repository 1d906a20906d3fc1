// vossel-kokoro-probe: measures texts with the library's own Kokoro front end, in a process of its
// own, because the library ends its process on a vector that passes the model's limit.
//
// Started as "vossel-kokoro-probe MODEL_DIR ESPEAK_DATA_PATH"; on its standard input and output:
//
//   start    "ok\n", or "error MESSAGE\n" and it exits
//   request  "SID EXTRA_BYTES TEXT_BYTES\n", the generation options (JSON) and the text
//   answer   "vector N\n" for each model run as the library makes it (N tokens, pads included),
//            then "end\n". When the library ends the process on a vector, the answer stops there.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/kokoro/engine.h"
#include "core/kokoro/probe_model.h"
#include "core/kokoro/sherpa_library.h"

namespace {

// A file that lives only as long as its descriptor: nothing is left behind, whatever ends the helper.
struct MemoryFile {
  int fd = -1;
  ~MemoryFile() {
    if (fd >= 0) ::close(fd);
  }
  std::string path() const { return fmt::format("/proc/self/fd/{}", fd); }
};

bool write_memory_file(MemoryFile& file, const char* name, const std::string& bytes) {
  file.fd = ::memfd_create(name, MFD_CLOEXEC);
  if (file.fd < 0) return false;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The answers' stream: the library's own messages, on standard output or error, go to standard error.
std::FILE* answers = nullptr;

int fail(const std::string& message) {
  std::fprintf(answers, "error %s\n", message.c_str());
  return 1;
}

bool read_request(std::int32_t& sid, std::string& extra, std::string& text) {
  std::array<char, 128> line{};
  if (std::fgets(line.data(), line.size(), stdin) == nullptr) return false;
  unsigned long extra_size = 0, text_size = 0;
  if (std::sscanf(line.data(), "%d %lu %lu", &sid, &extra_size, &text_size) != 3) return false;
  if (extra_size > 4096 || text_size > (64u << 20)) return false;
  extra.resize(extra_size);
  text.resize(text_size);
  return std::fread(extra.data(), 1, extra_size, stdin) == extra_size &&
         std::fread(text.data(), 1, text_size, stdin) == text_size;
}

std::int32_t report_vector(const float*, std::int32_t n, float, void*) {
  std::fprintf(answers, "vector %d\n", n);
  std::fflush(answers);  // so that a death on the next vector still tells how far the text got
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vossel-kokoro-probe MODEL_DIR ESPEAK_DATA_PATH\n", stderr);
    return 2;
  }
  answers = ::fdopen(::dup(1), "w");
  if (answers == nullptr) return 1;
  ::dup2(2, 1);
  const std::filesystem::path model_dir = argv[1];
  const auto shape = core::check_kokoro_files(model_dir);
  if (!shape) return fail(shape.error());
  const auto library = core::sherpa_library();
  if (!library) return fail(library.error());

  MemoryFile model, voices;
  if (!write_memory_file(model, "probe-model", core::kokoro_probe_model(*shape)) ||
      !write_memory_file(voices, "probe-voices", core::kokoro_probe_voices(*shape))) {
    return fail("no memory file for the probe model");
  }
  const std::string model_path = model.path(), voices_path = voices.path();
  const std::string tokens = core::join_model_path(model_dir, "tokens.txt");
  const std::string dict_dir = core::join_model_path(model_dir, "dict");
  constexpr std::string_view lexicon_names[] = {"lexicon-us-en.txt", "lexicon-zh.txt"};
  const std::string lexicon = core::join_model_paths(model_dir, lexicon_names);

  SherpaOnnxOfflineTtsConfig config{};
  config.model.kokoro.model = model_path.c_str();
  config.model.kokoro.voices = voices_path.c_str();
  config.model.kokoro.tokens = tokens.c_str();
  config.model.kokoro.data_dir = argv[2];
  config.model.kokoro.length_scale = 1.0f;
  config.model.kokoro.dict_dir = dict_dir.c_str();
  config.model.kokoro.lexicon = lexicon.c_str();
  config.model.num_threads = 1;
  config.model.provider = "cpu";
  config.max_num_sentences = 1;
  const SherpaOnnxOfflineTts* tts = nullptr;
  try {
    tts = (*library)->create_offline_tts(&config);
  } catch (...) {
    tts = nullptr;
  }
  if (tts == nullptr) return fail("the library did not take the probe model");
  // The library has read both files.
  ::close(std::exchange(model.fd, -1));
  ::close(std::exchange(voices.fd, -1));

  std::fputs("ok\n", answers);
  std::fflush(answers);
  std::int32_t sid = 0;
  std::string extra, text;
  while (read_request(sid, extra, text)) {
    SherpaOnnxGenerationConfig generation{};
    generation.silence_scale = 0.2f;
    generation.speed = 1.0f;
    generation.sid = sid;
    generation.num_steps = 5;
    generation.extra = extra.c_str();
    const auto* audio = (*library)->generate_with_config(tts, text.c_str(), &generation, report_vector, nullptr);
    (*library)->destroy_generated_audio(audio);
    std::fputs("end\n", answers);
    std::fflush(answers);
  }
  (*library)->destroy_offline_tts(tts);
  return 0;
}
