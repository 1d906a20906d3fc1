// The manifest and scripts that ship in bridges/, read with the application's own reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "bridge/manifest.h"
#include "bridge/paths.h"
#include "core/catalog.h"
#include "core/fs.h"

namespace {

namespace fs = std::filesystem;

const fs::path shipped_dir = VOSSEL_BRIDGES_SOURCE_DIR;

// Every catalogue model with a bridge must resolve in the manifest to that bridge's spec and to a
// repository id in owner/name form. Every catalogue family was found, so equal counts mean the
// manifest lists no extra bridge.
TEST(ShippedManifest, ServesEveryCatalogueBridgeModel) {
  const auto manifest = bridge::load_manifest(shipped_dir / "manifest.json");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  std::set<std::string> families;
  for (const auto& entry : core::model_catalog()) {
    if (!entry.bridge) continue;
    SCOPED_TRACE(entry.id);
    const auto found = bridge::find_model_files(*manifest, *entry.bridge, entry.id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->spec->id, *entry.bridge);
    EXPECT_NE(found->files->repoID.find('/'), std::string::npos) << found->files->repoID;
    families.insert(*entry.bridge);
  }
  // Nothing listed that the catalogue does not name.
  EXPECT_EQ(manifest->bridges.size(), families.size());
}

// Each package must read "name==version" with a non-empty name (pin > 0) and a non-empty version
// (pin + 2 < size). Ranges, markers, spaces and URL forms are refused. Each name may appear only
// once, and the packages must include the runtime package and the web server stack.
TEST(ShippedManifest, PinsEveryPackageAndShipsEveryScript) {
  const auto manifest = bridge::load_manifest(shipped_dir / "manifest.json");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  for (const auto& [key, spec] : manifest->bridges) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(fs::is_regular_file(shipped_dir / spec.script)) << spec.script;
    EXPECT_FALSE(spec.pipPackages.empty());
    std::set<std::string> names;
    for (const auto& package : spec.pipPackages) {
      // An unpinned package drifts to whatever is newest when an environment is rebuilt.
      const auto pin = package.find("==");
      ASSERT_NE(pin, std::string::npos) << package;
      EXPECT_GT(pin, 0u) << package;
      EXPECT_LT(pin + 2, package.size()) << package;
      EXPECT_EQ(package.find_first_of(" <>;,@"), std::string::npos) << package;
      EXPECT_TRUE(names.insert(package.substr(0, pin)).second) << "listed twice: " << package;
    }
    EXPECT_TRUE(names.contains(spec.runtimePackage.substr(0, spec.runtimePackage.find("=="))));
    for (const auto* server : {"fastapi", "uvicorn", "starlette", "pydantic", "pydantic-core"}) {
      EXPECT_TRUE(names.contains(server)) << server;
    }
  }
}

TEST(ShippedManifest, BuildPutsTheFolderWhereTheApplicationLooks) {
  // With no override, the bridges folder must be found beside the test executable, which the build
  // has to copy there.
  const auto found = bridge::find_bridges_dir(std::nullopt, core::executable_dir());
  EXPECT_EQ(found, *core::executable_dir() / "bridges");
  EXPECT_TRUE(bridge::load_manifest(found / "manifest.json").has_value());
}

}  // namespace
