// A test suite that shares one engine on the tiny model, loaded once for the suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/kokoro/engine.h"

namespace test_support {

class TinyEngineSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = core::kokoro_load(VOSSEL_TINY_KOKORO_DIR);
    ASSERT_TRUE(loaded) << loaded.error();
    engine_ = *loaded;
  }
  static void TearDownTestSuite() { engine_.reset(); }

  static inline std::shared_ptr<core::KokoroEngine> engine_;
};

}  // namespace test_support
