// Serving figures: decompressing the page's script per request (get_asset), for the embedded
// script and for a script of about 230 KB made from it, and serving the document.
#include <brotli/encode.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "config/assets.h"
#include "config/context.h"

namespace {

std::string_view script_path(const config::AssetProvider& provider) {
  for (const auto& [path, body] : provider.list_assets()) {
    if (path.ends_with(".js")) return path;
  }
  return {};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& input) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()));
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(), input.data(), &size,
                        out.data());
  out.resize(size);
  return out;
}

}  // namespace

int main() {
  const config::AssetProvider provider(config::embedded_asset_record());
  const auto path = script_path(provider);
  const auto script = provider.get_asset(path);
  if (!script) return 1;
  bench::report("page_script_bytes", static_cast<double>(script->size()), "bytes");
  bench::report("get_asset_page_script", 1e3 * bench::best_seconds(200, [&] { (void)provider.get_asset(path); }), "ms");

  // A script of the size the full page was planned at (233,196 bytes): the real one followed by
  // minified-looking code with random names, which compresses worse than real code does.
  std::vector<std::uint8_t> large(script->begin(), script->end());
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char* tokens[] = {"function ", "return ", "const ", "let ", "=>", "(", ")", "{", "}", ";", ",", ".", "=",
                          "===", "&&", "||", "?", ":", "null", "this", "new ", "if(", "else ", "\"", "[", "]"};
  std::vector<std::string> names(600);
  for (auto& name : names) {
    const auto length = 1 + next() % 8;
    for (std::uint64_t i = 0; i < length; ++i) name += static_cast<char>('a' + next() % 26);
  }
  while (large.size() < 233196) {
    std::string piece;
    if (next() % 3 == 0) {
      piece = tokens[next() % std::size(tokens)];
    } else {
      piece = names[next() % names.size()];
    }
    large.insert(large.end(), piece.begin(), piece.end());
  }
  large.resize(233196);
  const auto stream = compress(large);
  bench::report("large_script_compressed_bytes", static_cast<double>(stream.size()), "bytes");
  bench::report("decompress_233kb_script", 1e3 * bench::best_seconds(200, [&] { (void)config::brotli_decompress(stream); }), "ms");

  bench::report("serve_document",
                1e3 * bench::best_seconds(200, [&] {
                  (void)shell::serve(provider, "vossel://localhost/", "vossel://localhost", config::policy_text(),
                                     shell::bootstrap_script());
                }),
                "ms");
  return 0;
}
