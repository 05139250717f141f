/*
 * Turns URI text into decisions the handlers can act on, without any toolkit type. An asset
 * request passes through asset_file_path, which decodes the URL path, then resolve_model_file,
 * which checks the result against the file system; content_type_for labels what is served. The
 * functions keep no state, and failures come back as an empty string or an AssetStatus.
 */
#include "schemes.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

namespace hoshipal::shell {
namespace {

// Folds ASCII letters only, independent of the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `suffix` must already be lower case.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (lower(text[i]) != suffix[i]) return false;
  }
  return true;
}

// Returns 0 to 15, or -1 for a character that is no hex digit: 'B' is folded to 'b' and gives 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  // Only the kinds a built page contains; the page's model loader reads .vrm/.fbx as
  // binary, so they stay octet-stream like any unknown file.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wav", "audio/wav"},
      {".vrm", "model/gltf-binary"},
  }};
  // The dot belongs to each entry, so "app.mjs" cannot match ".js": its last three characters are
  // "mjs".
  for (const auto& [ext, type] : kTypes) {
    if (ends_with_ci(path, ext)) return type;
  }
  return "application/octet-stream";
}

bool is_app_origin_uri(std::string_view uri) {
  constexpr std::string_view kOrigin = "app://localhost";
  if (!uri.starts_with(kOrigin)) return false;
  uri.remove_prefix(kOrigin.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

bool is_model_file_name(std::string_view name) {
  return ends_with_ci(name, ".vrm") || ends_with_ci(name, ".fbx");
}

// Both spellings lead to one path: "/%2Fhome%2Fa.vrm" decodes to "/home/a.vrm", and "/home/a.vrm"
// loses its slash and gets it back at the end.
std::string asset_file_path(std::string_view uri_path) {
  if (uri_path.starts_with('/')) uri_path.remove_prefix(1);
  std::string out;
  out.reserve(uri_path.size() + 1);
  for (std::size_t i = 0; i < uri_path.size(); ++i) {
    const char c = uri_path[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= uri_path.size()) return {};  // "%" or "%X" at the end
    const int hi = hex_value(uri_path[i + 1]);
    const int lo = hex_value(uri_path[i + 2]);
    if (hi < 0 || lo < 0) return {};
    const char decoded = static_cast<char>((hi << 4) | lo);
    // A NUL would end the path early once it is passed to realpath as a C string.
    if (decoded == '\0') return {};
    out.push_back(decoded);
    // Skips the two digits; the loop's own increment steps over the "%".
    i += 2;
  }
  if (out.empty()) return {};
  if (out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

std::expected<std::filesystem::path, AssetStatus> resolve_model_file(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(AssetStatus::NotFound);
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    return std::unexpected(errno == EACCES ? AssetStatus::Forbidden : AssetStatus::NotFound);
  }
  struct stat st {};
  if (::stat(real.get(), &st) != 0) return std::unexpected(AssetStatus::NotFound);
  std::filesystem::path resolved(real.get());
  // Type and name are tested on the resolved path, so a link's own name decides nothing.
  if (!S_ISREG(st.st_mode) || !is_model_file_name(resolved.filename().native())) {
    return std::unexpected(AssetStatus::Forbidden);
  }
  return resolved;
}

}  // namespace hoshipal::shell
