// bridges/manifest.json, and the request bodies built from whatever models it lists.
#include "bridge/manifest.h"
#include "bridge/protocol.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto manifest = bridge::parse_manifest(fuzz::text_of(data, size));
  if (!manifest) {
    fuzz::require(manifest.error().starts_with("bridges/manifest.json is not valid: "), "the refusal names the file");
    return 0;
  }
  bridge::GenerateInputs request;
  request.text = "Hello";
  request.language = "English (US)";
  // Each bridge and each model the manifest lists is looked up and turned into both request
  // bodies.
  for (const auto& [key, spec] : manifest->bridges) {
    for (const auto& [model_id, files] : spec.models) {
      const auto found = bridge::find_model_files(*manifest, key, model_id);
      // The lookup must return pointers to the very spec and files entries being iterated, not
      // equal copies.
      fuzz::require(found && found->spec == &spec && found->files == &files, "every listed model is found");
      const auto install = bridge::bridge_model_spec(spec, model_id, files);
      const auto body = bridge::bridge_generate_request(spec, model_id, files, request);
      // Every member of the install body must appear with an equal value in the generate body, so
      // the generate body may add members but never drops or changes one.
      for (const auto& [member, value] : install.items()) {
        fuzz::require(body.contains(member) && body.at(member) == value, "the generate body extends the install body");
      }
      (void)bridge::body_text(body);
    }
  }
  return 0;
}
