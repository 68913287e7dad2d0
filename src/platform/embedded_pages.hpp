// The built pages, compiled into the executable so release builds need no files
// beside it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace zelbra::platform {

struct EmbeddedFile {
  std::string_view path;  // relative, e.g. "index.html", "assets/index-1a2b.js"
  std::string_view data;
};

const std::vector<EmbeddedFile>& embedded_pages();

// Compares the whole path, case included: "/index.html" does not match an entry "index.html". The
// result views the table's bytes without copying them.
inline std::optional<std::string_view> find_embedded_page(std::string_view path) {
  for (const auto& file : embedded_pages()) {
    if (file.path == path) return file.data;
  }
  return std::nullopt;
}

// Goes by the suffix alone, case included. "data.json" does not end in ".js", so the order of the
// tests does not matter; "LOGO.PNG" falls through to the generic binary type.
inline std::string_view mime_type_for(std::string_view path) {
  auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js") || ends_with(".mjs")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".ico")) return "image/x-icon";
  if (ends_with(".json")) return "application/json";
  if (ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace zelbra::platform
