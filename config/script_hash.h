// The script-src source of a script, shared by the build step that embeds the page and the tests
// that check what it embedded. Needs GLib.
#pragma once

#include <string>
#include <string_view>

#include <glib.h>

namespace config {

// "'sha256-<base64>'", the script-src source that admits exactly these bytes.
inline std::string sha256_source(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string source = std::string("'sha256-") + base64 + "'";
  g_free(base64);
  return source;
}

}  // namespace config
