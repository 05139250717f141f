/*
 * Answers WebKit's requests for the two URI schemes, page files from GResource and model files
 * from disk. register_schemes installs serve_app and serve_asset as callbacks; each checks the
 * method, then the URI, then looks up its content, and leaves at the first check that fails. Both
 * successes and errors end in finish, which builds the response and its headers. The two handlers
 * share no state: serve_app reads the page prefix through its user data, while serve_asset relies
 * on the path rules of schemes.hpp.
 */
#include "scheme_handlers.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "gtk_util.hpp"
#include "schemes.hpp"

namespace hoshipal::shell {
namespace {

constexpr std::string_view kAssetOrigin = "asset://localhost";

// A null method counts as not HEAD here and as acceptable in is_get_or_head, so such a request is
// answered like a GET, with a body.
bool is_head(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return method != nullptr && std::string_view(method) == "HEAD";
}

bool is_get_or_head(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr) return true;
  const std::string_view m(method);
  return m == "GET" || m == "HEAD";
}

// Answers with `body` (or an empty body for HEAD, keeping the real length in the
// header). Takes the stream.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, GInputStream* body,
            gint64 length, std::string_view content_type, bool cors_for_app) {
  const bool head = is_head(request);
  GRef<GInputStream> stream(body);
  // HEAD drops the real body here and sends an empty stream, whose stream length must then be 0;
  // `length` itself still goes into the Content-Length header below.
  if (head) stream.reset(g_memory_input_stream_new());
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), head ? 0 : length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  const std::string type(content_type);
  // The response property takes the bare MIME type and the header the full value: "text/html;
  // charset=utf-8" is cut at index 9 to "text/html". Without a ";" find returns npos and substr
  // keeps the whole string.
  const std::string mime = type.substr(0, type.find(';'));
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_set_content_length(headers, length);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // Model files are fetched from the page's origin, which is another scheme.
  if (cors_for_app) soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "app://localhost");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes `headers`
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* reason, bool cors_for_app) {
  const std::string text = std::to_string(status) + " " + reason + "\n";
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, and g_bytes_new copied the text, so neither
  // has to outlive this function. For 404 the body is "404 Not Found\n", 14 bytes.
  g_bytes_unref(bytes);
  finish(request, status, reason, stream, static_cast<gint64>(text.size()), "text/plain; charset=utf-8",
         cors_for_app);
}

void finish_status(WebKitURISchemeRequest* request, AssetStatus status, bool cors_for_app) {
  switch (status) {
    case AssetStatus::Forbidden: finish_text(request, 403, "Forbidden", cors_for_app); return;
    case AssetStatus::NotFound:
    // Ok shares the 404 branch so that the switch covers each enumerator; the callers pass error
    // states only.
    case AssetStatus::Ok: finish_text(request, 404, "Not Found", cors_for_app); return;
  }
}

void serve_app(WebKitURISchemeRequest* request, gpointer user_data) {
  // The string register_schemes allocated for this scheme; it stays owned by the registration.
  const auto& prefix = *static_cast<const std::string*>(user_data);
  if (!is_get_or_head(request)) {
    finish_text(request, 405, "Method Not Allowed", false);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || !is_app_origin_uri(uri) || raw_path == nullptr) {
    finish_text(request, 404, "Not Found", false);
    return;
  }
  // Gives null for a malformed escape or an encoded NUL, which ends in 404 like an unknown file.
  GString_ path(g_uri_unescape_string(raw_path, nullptr));
  // The leading "/" separates the path from the prefix, which are joined below by plain
  // concatenation.
  if (!path || path.get()[0] != '/') {
    finish_text(request, 404, "Not Found", false);
    return;
  }
  const std::string resource = prefix + path.get();
  GBytesRef data(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!data) {
    finish_text(request, 404, "Not Found", false);
    return;
  }
  const auto size = static_cast<gint64>(g_bytes_get_size(data.get()));
  finish(request, 200, "OK", g_memory_input_stream_new_from_bytes(data.get()), size,
         content_type_for(path.get()), false);
}

// Error answers carry the CORS header too, so the page, which lives on another origin, can read
// the status of a failed fetch.
void serve_asset(WebKitURISchemeRequest* request, gpointer /*user_data*/) {
  if (!is_get_or_head(request)) {
    finish_text(request, 405, "Method Not Allowed", true);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // The "/" is part of the comparison, so a longer host name that merely begins with "localhost"
  // does not match.
  if (uri == nullptr || raw_path == nullptr ||
      !std::string_view(uri).starts_with(std::string(kAssetOrigin) + "/")) {
    finish_text(request, 404, "Not Found", true);
    return;
  }
  // An undecodable path comes back empty from asset_file_path, and resolve_model_file turns that
  // into NotFound.
  const auto resolved = resolve_model_file(asset_file_path(raw_path));
  if (!resolved) {
    finish_status(request, resolved.error(), true);
    return;
  }
  // Open what was resolved and check it again on the descriptor, so a file swapped in
  // after the check is not served.
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // errno is read before any other call can change it. A file removed since it was resolved gives
  // 404, as does a last component that has become a symbolic link, which O_NOFOLLOW refuses.
  if (fd < 0) {
    finish_status(request, errno == EACCES ? AssetStatus::Forbidden : AssetStatus::NotFound, true);
    return;
  }
  struct stat st {};
  // No stream owns the descriptor yet, so this branch has to close it by hand; further down the
  // TRUE argument hands it to the stream. The length sent also comes from this fstat, so it
  // belongs to the file actually opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    finish_status(request, AssetStatus::Forbidden, true);
    return;
  }
  // Streamed: WebKit reads the descriptor in chunks, never the whole file at once.
  finish(request, 200, "OK", g_unix_input_stream_new(fd, TRUE), static_cast<gint64>(st.st_size),
         content_type_for(resolved->native()), true);
}

void delete_string(gpointer p) { delete static_cast<std::string*>(p); }

}  // namespace

void register_schemes(WebKitWebContext* context, const std::string& page_resource_prefix) {
  // The heap copy lets the prefix outlive the caller's string; WebKit calls delete_string on it
  // when it drops the registration.
  webkit_web_context_register_uri_scheme(context, "app", serve_app, new std::string(page_resource_prefix),
                                         delete_string);
  webkit_web_context_register_uri_scheme(context, "asset", serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // CORS-enabled lets the page on "app" fetch from "asset" across origins, provided the response
  // carries the header finish adds.
  for (const char* scheme : {"app", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace hoshipal::shell
