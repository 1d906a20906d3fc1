// vossel-espeak: Debian's espeak-ng in a process of its own, for the Kokoro token predictor.
//
// That espeak (1.51) crashes on some texts that the library's later fork reads, so it never runs
// inside the program. Started as "vossel-espeak DATA_DIR"; on its standard input and output:
//
//   start     it answers "ok\n", or "error MESSAGE\n" and exits
//   request   "VOICE\tBYTES\n" and then BYTES bytes of text
//   answer    one "clause LENGTH END\n" line and LENGTH bytes of IPA per clause, END being where in
//             the text the clause reading stopped (-1 at the end); then "done\n". A voice espeak
//             does not know answers "novoice\n", a text it cannot read "failed\n".
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool read_request(std::string& voice, std::string& text) {
  std::array<char, 256> line{};
  if (std::fgets(line.data(), line.size(), stdin) == nullptr) return false;
  char* tab = std::strchr(line.data(), '\t');
  if (tab == nullptr) return false;
  voice.assign(line.data(), tab);
  char* end = nullptr;
  const unsigned long size = std::strtoul(tab + 1, &end, 10);
  if (end == tab + 1 || *end != '\n' || size > (64u << 20)) return false;
  text.resize(size);
  return std::fread(text.data(), 1, size, stdin) == size;
}

// The voice of the last request: setting it again reloads its dictionary for nothing.
std::string current_voice;

void answer(const std::string& voice, const std::string& text) {
  if (voice != current_voice) {
    current_voice.clear();
    if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) {
      std::fputs("novoice\n", stdout);
      return;
    }
    current_voice = voice;
  }
  const char* const base = text.c_str();
  const void* at = base;
  while (at != nullptr) {
    const char* ipa = espeak_TextToPhonemes(&at, espeakCHARS_AUTO, espeakPHONEMES_IPA);
    if (ipa == nullptr) {
      std::fputs("failed\n", stdout);
      return;
    }
    const long end = at == nullptr ? -1L : static_cast<long>(static_cast<const char*>(at) - base);
    std::fprintf(stdout, "clause %zu %ld\n", std::strlen(ipa), end);
    std::fputs(ipa, stdout);
  }
  std::fputs("done\n", stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vossel-espeak DATA_DIR\n", stderr);
    return 2;
  }
  // espeak_Initialize would end the process without a word on data it cannot read.
  espeak_ng_InitializePath(argv[1]);
  espeak_ng_ERROR_CONTEXT context = nullptr;
  espeak_ng_STATUS status = espeak_ng_Initialize(&context);
  espeak_ng_ClearErrorContext(&context);
  if (status == ENS_OK) status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
  if (status != ENS_OK) {
    std::array<char, 512> message{};
    espeak_ng_GetStatusCodeMessage(status, message.data(), message.size());
    std::fprintf(stdout, "error %s\n", message.data());
    return 1;
  }
  std::fputs("ok\n", stdout);
  std::fflush(stdout);
  std::string voice, text;
  while (read_request(voice, text)) {
    answer(voice, text);
    std::fflush(stdout);
  }
  return 0;
}
