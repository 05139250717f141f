#include "http/client.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace hoshipal::http {
namespace {

std::once_flag g_curl_init;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
void free_slist(curl_slist* list) { curl_slist_free_all(list); }
using EasyPtr = std::unique_ptr<CURL, Deleter<CURL, curl_easy_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, Deleter<curl_slist, free_slist>>;
using MimePtr = std::unique_ptr<curl_mime, Deleter<curl_mime, curl_mime_free>>;
using UrlPtr = std::unique_ptr<CURLU, Deleter<CURLU, curl_url_cleanup>>;
void free_curl_text(char* text) { curl_free(text); }
using CurlText = std::unique_ptr<char, Deleter<char, free_curl_text>>;

bool is_success(long status) { return status >= 200 && status <= 299; }

// Where the body goes, and whether a 2xx body is wanted at all.
struct BodySink {
  CURL* handle;
  std::string* body;
  bool ignore_success_body;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  const auto* sink = static_cast<BodySink*>(user);
  if (sink->ignore_success_body) {
    long status = 0;  // libcurl wants a long here
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (is_success(status)) return 0;  // stops the transfer; `send` treats it as done
  }
  sink->body->append(data, size * count);
  return size * count;
}

// The one rule for every URL the client is given: absolute, with the scheme http or
// https written out. Left to itself libcurl guesses a scheme, and "localhost:8080"
// would go out as plain http with the account's password in it.
Result<UrlPtr> parse_url(std::string_view url) {
  UrlPtr handle(curl_url());
  if (!handle) return std::unexpected(MirunelError::http("cannot create a curl URL handle"));
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &raw, 0) == CURLUE_OK) scheme = CurlText(raw).get();
  }
  if (scheme != "http" && scheme != "https") {
    std::string text =
        "invalid URL `" + std::string(url) + "`: an absolute http:// or https:// URL is required";
    if (rc != CURLUE_OK) text += std::string(" (") + curl_url_strerror(rc) + ")";
    return std::unexpected(MirunelError::http(std::move(text)));
  }
  return handle;
}

MirunelError curl_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') text += std::string(": ") + detail;
  return MirunelError::http(std::move(text));
}

}  // namespace

struct Client::Shared {
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind, so DNS, TLS session and connection-pool
  // access from different threads do not serialise each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<Shared*>(user)->locks.at(data).lock();
  }
  static void unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(data).unlock();
  }
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

Timeouts Timeouts::from_environment() {
  Timeouts timeouts;
  const auto seconds = [](const char* name, std::chrono::seconds fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr) return fallback;
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    return (end != value && *end == '\0' && parsed > 0) ? std::chrono::seconds(parsed) : fallback;
  };
  timeouts.connect = seconds("HOSHIPAL_HTTP_CONNECT_TIMEOUT", timeouts.connect);
  timeouts.stall = seconds("HOSHIPAL_HTTP_STALL_TIMEOUT", timeouts.stall);
  return timeouts;
}

Result<std::shared_ptr<Client>> Client::create(Timeouts timeouts) {
  CURLcode init_code = CURLE_OK;
  std::call_once(g_curl_init, [&] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_code != CURLE_OK) return std::unexpected(curl_error(init_code, nullptr));

  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr)
    return std::unexpected(MirunelError::http("cannot create the curl share handle"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (auto rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
      return std::unexpected(MirunelError::http(curl_share_strerror(rc)));
    }
  }
  return std::shared_ptr<Client>(new Client(std::move(shared), timeouts));
}

Client::Client(std::unique_ptr<Shared> shared, Timeouts timeouts)
    : shared_(std::move(shared)), timeouts_(timeouts) {}
Client::~Client() = default;

Result<Response> Client::send(const Request& request) const {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(url.error());
  EasyPtr easy(curl_easy_init());
  if (!easy) return std::unexpected(MirunelError::http("cannot create a curl handle"));
  CURL* h = easy.get();
  std::array<char, CURL_ERROR_SIZE> detail{};
  Response response;
  BodySink sink{h, &response.body, request.ignore_success_body};

  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(h, CURLOPT_CURLU, url->get());
  // No limit on a whole call (a long answer may take minutes), but a connection that
  // cannot be made, or a transfer that stops, ends.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts_.connect.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts_.stall.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Advertise the encodings curl can decode; bodies reach callers decoded.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  SlistPtr headers;
  auto add_header = [&](const std::string& line) {
    // Appending returns the list's head: the first node when the list was empty.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head != nullptr && head != headers.get()) headers.reset(head);
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    add_header(std::string(name).append(": ").append(value));
    if (curl_strequal(name.c_str(), "Content-Type") != 0) has_content_type = true;
  }
  if (request.bearer_token) add_header("Authorization: Bearer " + *request.bearer_token);
  // curl adds "Expect: 100-continue" to larger uploads; peers that ignore it stall us.
  add_header("Expect:");

  if (request.basic_auth) {
    // Built here rather than by libcurl, which takes C strings and would cut a
    // password at a NUL: what is validated must be what is stored.
    const auto& [user, password] = *request.basic_auth;
    add_header("Authorization: Basic " + text::base64_encode(user + ":" + password));
  }

  MimePtr mime;
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    if (!request.multipart.empty()) {
      mime.reset(curl_mime_init(h));
      for (const auto& part : request.multipart) {
        curl_mimepart* p = curl_mime_addpart(mime.get());
        curl_mime_name(p, part.name.c_str());
        curl_mime_data(p, part.data.data(), part.data.size());
        if (part.filename) curl_mime_filename(p, part.filename->c_str());
        if (part.content_type) curl_mime_type(p, part.content_type->c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else {
      // Without this libcurl labels every POST "application/x-www-form-urlencoded".
      if (!has_content_type) add_header("Content-Type:");
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;  // libcurl wants a long here
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // Once a final head is in, a refusal keeps its status whatever happens to its body
    // (the page tells "401" and "429" apart by it), and an unread 2xx body is no loss.
    if (status < 200) return std::unexpected(curl_error(rc, detail.data()));
    if (is_success(status)) {
      if (!request.ignore_success_body) return std::unexpected(curl_error(rc, detail.data()));
      response.body.clear();
    }
  }
  response.status = static_cast<std::uint16_t>(status);
  return response;
}

std::string Response::text() const { return text::to_utf8_lossy(body); }

MirunelError status_error(const Response& response) {
  return MirunelError::http_status(response.status, text::truncate_chars(response.text(), kErrorBodyChars));
}

Result<std::string> url_with_query(
    std::string_view url, std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  const auto handle = parse_url(url);
  if (!handle) return std::unexpected(handle.error());
  std::string out(url);
  const auto has_part = [&](CURLUPart part) {
    char* raw = nullptr;
    const bool present = curl_url_get(handle->get(), part, &raw, 0) == CURLUE_OK;
    const CurlText owned(raw);
    return present;
  };
  if (has_part(CURLUPART_FRAGMENT))
    return std::unexpected(MirunelError::http("a URL with a fragment cannot take query parameters"));
  // curl_easy_escape takes a length, so a NUL in a value is escaped rather than ending
  // it (CURLU_URLENCODE would read a C string).
  const auto append_escaped = [&out](std::string_view part) {
    const CurlText escaped(curl_easy_escape(nullptr, part.data(), static_cast<int>(part.size())));
    if (escaped) out += escaped.get();
    return escaped != nullptr;
  };
  char separator = has_part(CURLUPART_QUERY) ? '&' : '?';
  for (const auto& [name, value] : params) {
    out += std::exchange(separator, '&');
    if (!append_escaped(name)) return std::unexpected(MirunelError::http("cannot escape a query name"));
    out += '=';
    if (!append_escaped(value)) return std::unexpected(MirunelError::http("cannot escape a query value"));
  }
  return out;
}

std::string_view reason_phrase(std::uint16_t status) {
  // The IANA HTTP status code registry. 413 and 422 keep their RFC 7231 names, under
  // which users and peers know them; 418 is RFC 2324's; 306 is reserved without a name.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace hoshipal::http
