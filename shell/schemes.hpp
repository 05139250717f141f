#pragma once

// Toolkit-free rules of the two URI schemes the shell serves. The GTK handlers in
// scheme_handlers.cpp apply them; they are kept here so they can be tested without
// a display and shared by any other backend.
//
//   app://localhost/<path>     the embedded page files; any other path is 404
//   asset://localhost/<path>   a local model file picked by the user; <path> is the
//                              percent-encoded absolute path (the page's
//                              convertFileSrc encodes it whole, "/" as %2F)

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hoshipal::shell {

// Content type by file name extension (case-insensitive), with a charset for text
// types; "application/octet-stream" for anything unknown.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// True when `uri` lies on the app's own origin: "app://localhost" followed by "/",
// "?", "#" or nothing. (A prefix test alone would accept "app://localhost.evil/".)
[[nodiscard]] bool is_app_origin_uri(std::string_view uri);

// True for a file name ending in ".vrm" or ".fbx", any letter case.
[[nodiscard]] bool is_model_file_name(std::string_view name);

// The absolute file path an asset URL's path names: the leading "/" is dropped, the
// rest percent-decoded; a decoded path without a leading "/" gets one. Empty result
// for an undecodable path (bad escape, encoded NUL) or an empty one.
[[nodiscard]] std::string asset_file_path(std::string_view uri_path);

// HTTP-like outcome of an asset lookup.
enum class AssetStatus : std::uint16_t { Ok = 200, Forbidden = 403, NotFound = 404 };

// Resolves `path` to its real path (following every symbolic link) and allows only a
// regular file whose real name is a model file name. Missing → NotFound; anything
// else that is not allowed (a directory, a device, a ".txt", a link to a ".txt") →
// Forbidden. On success the resolved path.
[[nodiscard]] std::expected<std::filesystem::path, AssetStatus> resolve_model_file(const std::string& path);

}  // namespace hoshipal::shell
