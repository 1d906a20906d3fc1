// The C entry of the Chinese rules module (libvossel-chinese-rules.so). Debian 12's OpenFst headers
// (1.7.9) build only as C++17, and linking libfst costs every start of the program its loading, so
// the OpenFst side lives in a module of its own, opened at the first Chinese text. Only C types
// cross this line, and nothing is thrown across it.
#pragma once

#include <stddef.h>

extern "C" {

struct VosselChineseRule;

struct VosselChineseRulesApi {
  // A rule transducer read from a file (vector or const form), or null when it cannot be read.
  VosselChineseRule* (*read_rule)(const char* path);
  void (*free_rule)(VosselChineseRule* rule);
  // The output of the text's lowest-cost path through the rule, in a buffer of *out_size bytes to be
  // released with free_text; null when the rule has no path for the text.
  char* (*rewrite)(const VosselChineseRule* rule, const char* text, size_t size, size_t* out_size);
  void (*free_text)(char* text);
};

// The module's one entry: its function table.
const VosselChineseRulesApi* vossel_chinese_rules_api(void);

}  // extern "C"

// The module's file name and the name of its entry.
#define VOSSEL_CHINESE_RULES_MODULE "libvossel-chinese-rules.so"
#define VOSSEL_CHINESE_RULES_ENTRY "vossel_chinese_rules_api"
