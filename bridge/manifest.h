// The bridge manifest: manifest.json in the bridges folder describes every bridge family.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"

namespace bridge {

// One model's downloadable files.
struct ModelFiles {
  std::string repoID;
  std::optional<std::string> revision;                   // absent: the request sends "main"
  std::optional<std::vector<std::string>> allowPatterns;  // absent: the request sends []
};

// One bridge family. It is found by its key in the manifest; everything after that uses `id`.
struct BridgeSpec {
  std::string id;
  std::string name;
  std::string script;  // relative to the bridges folder
  std::string scriptVersion;
  std::string runtimePackage;
  std::vector<std::string> pipPackages;
  std::vector<std::string> warmupImports;
  std::map<std::string, ModelFiles> models;  // keyed by catalogue model id
};

struct Manifest {
  std::map<std::string, BridgeSpec> bridges;  // keyed by bridge family name
};

constexpr auto json_record(std::type_identity<ModelFiles>) {
  using core::json::field;
  return core::json::record("ModelFiles", field("repoID", &ModelFiles::repoID),
                            field("revision", &ModelFiles::revision),
                            field("allowPatterns", &ModelFiles::allowPatterns));
}

constexpr auto json_record(std::type_identity<BridgeSpec>) {
  using core::json::field;
  return core::json::record("BridgeSpec", field("id", &BridgeSpec::id), field("name", &BridgeSpec::name),
                            field("script", &BridgeSpec::script),
                            field("scriptVersion", &BridgeSpec::scriptVersion),
                            field("runtimePackage", &BridgeSpec::runtimePackage),
                            field("pipPackages", &BridgeSpec::pipPackages),
                            field("warmupImports", &BridgeSpec::warmupImports),
                            field("models", &BridgeSpec::models));
}

constexpr auto json_record(std::type_identity<Manifest>) {
  return core::json::record("Manifest", core::json::field("bridges", &Manifest::bridges));
}

// Reads the file (the caller passes bridges_dir/manifest.json). Fails with
// "could not read {path}: {cause}" (also for bytes that are not UTF-8) or
// "bridges/manifest.json is not valid: {reader's message}".
std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& path);

// The document's text to a manifest, completely or not at all.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// A family and one of its models, both owned by the manifest they were found in.
struct FoundModel {
  const BridgeSpec* spec;
  const ModelFiles* files;
};

// Exact, case-sensitive lookups of the family key and then the model id; nothing when either is
// missing.
std::optional<FoundModel> find_model_files(const Manifest& manifest, std::string_view bridge,
                                           std::string_view model_id);

}  // namespace bridge
