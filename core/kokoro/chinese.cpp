/*
 * Reads the model folder's Chinese rule transducers through a module opened at run time, and
 * rewrites text with them. rules_module opens the module once per process under a mutex, and
 * load_kokoro_chinese_rules uses its function table to read each file of
 * KOKORO_CHINESE_RULE_FILES, in order, into a KokoroChineseRules that owns them.
 * apply_kokoro_chinese_rules then runs the text through each rule, in turn.
 */
#include "core/kokoro/chinese.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include "core/kokoro/chinese_fst.h"
#include "core/kokoro/sherpa_library.h"
#include "core/text.h"

namespace core {
namespace fs = std::filesystem;

// The destructor frees every rule through api, so api is set before any rule is added; copying is
// deleted because two copies would free each rule twice.
struct KokoroChineseRules {
  const VosselChineseRulesApi* api = nullptr;
  std::vector<VosselChineseRule*> rules;
  KokoroChineseRules() = default;
  KokoroChineseRules(const KokoroChineseRules&) = delete;
  KokoroChineseRules& operator=(const KokoroChineseRules&) = delete;
  ~KokoroChineseRules() {
    for (auto* rule : rules) api->free_rule(rule);
  }
};

namespace {

std::expected<const VosselChineseRulesApi*, std::string> open_module(const fs::path& file) {
  // Clears any earlier error so that the dlerror calls below report this dlopen or dlsym.
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* reason = nullptr;
  if (handle != nullptr) {
    using Entry = const VosselChineseRulesApi* (*)();
    // On success the handle stays open, so the returned table stays valid for the process.
    if (const auto entry = reinterpret_cast<Entry>(dlsym(handle, VOSSEL_CHINESE_RULES_ENTRY))) return entry();
    reason = dlerror();
    dlclose(handle);
  } else {
    reason = dlerror();
  }
  // When dlerror gives no reason, the file's path becomes the message.
  return std::unexpected(to_utf8_lossy(reason != nullptr ? std::string_view(reason) : std::string_view(file.native())));
}

std::expected<const VosselChineseRulesApi*, std::string> open_first_module() {
  const VosselChineseRulesApi* api = nullptr;
  const auto opened = open_first_library(library_candidates(VOSSEL_CHINESE_RULES_MODULE), "the Chinese text rules",
                                         VOSSEL_CHINESE_RULES_MODULE,
                                         [&](const fs::path& file) -> std::expected<void, std::string> {
                                           auto one = open_module(file);
                                           if (!one) return std::unexpected(std::move(one.error()));
                                           api = *one;
                                           return {};
                                         });
  if (!opened) return std::unexpected(opened.error());
  return api;
}

// The process's module, opened on the first call and never closed. A failure is not kept.
std::expected<const VosselChineseRulesApi*, std::string> rules_module() {
  static std::mutex mutex;
  static const VosselChineseRulesApi* opened = nullptr;
  const std::lock_guard hold(mutex);
  if (opened == nullptr) {
    auto module = open_first_module();
    // The failure is returned without setting opened, so the next call tries again.
    if (!module) return module;
    opened = *module;
  }
  return opened;
}

}  // namespace

std::expected<std::shared_ptr<const KokoroChineseRules>, std::string> load_kokoro_chinese_rules(
    const fs::path& model_dir) {
  const auto api = rules_module();
  if (!api) return std::unexpected(api.error());
  auto loaded = std::make_shared<KokoroChineseRules>();
  loaded->api = *api;
  for (const auto name : KOKORO_CHINESE_RULE_FILES) {
    VosselChineseRule* rule = loaded->api->read_rule((model_dir / name).c_str());
    // A rule file the library would have refused fails as the library's load did.
    if (rule == nullptr) return std::unexpected("Could not load the Kokoro ONNX model.");
    loaded->rules.push_back(rule);
  }
  return loaded;
}

std::string apply_kokoro_chinese_rules(const KokoroChineseRules& rules, std::string_view text) {
  std::string out(text);
  for (const auto* rule : rules.rules) {
    std::size_t size = 0;
    // A null result leaves out as it was, so the next rule reads the last text that was rewritten.
    if (char* rewritten = rules.api->rewrite(rule, out.data(), out.size(), &size)) {
      out.assign(rewritten, size);
      rules.api->free_text(rewritten);
    }
  }
  return out;
}

}  // namespace core
