#include "http/client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <optional>
#include <utility>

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

size_t write_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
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

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(data).unlock();
  }
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

Result<std::shared_ptr<Client>> Client::create() {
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
  return std::shared_ptr<Client>(new Client(std::move(shared)));
}

Client::Client(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
Client::~Client() = default;

Result<Response> Client::send(const Request& request) const {
  EasyPtr easy(curl_easy_init());
  if (!easy) return std::unexpected(MirunelError::http("cannot create a curl handle"));
  CURL* h = easy.get();
  std::array<char, CURL_ERROR_SIZE> detail{};
  Response response;

  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Advertise the encodings curl can decode; bodies reach callers decoded.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);

  SlistPtr headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    add_header(name + ": " + value);
    if (curl_strequal(name.c_str(), "Content-Type") != 0) has_content_type = true;
  }
  if (request.bearer_token) add_header("Authorization: Bearer " + *request.bearer_token);
  // curl adds "Expect: 100-continue" to larger uploads; peers that ignore it stall us.
  add_header("Expect:");

  if (request.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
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

  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return std::unexpected(curl_error(rc, detail.data()));
  }
  long status = 0;  // NOLINT(google-runtime-int): libcurl wants a long here
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<std::uint16_t>(status);
  return response;
}

std::string Response::text() const { return text::to_utf8_lossy(body); }

MirunelError status_error(const Response& response) {
  return MirunelError::http_status(response.status, text::truncate_chars(response.text(), kErrorBodyChars));
}

Result<std::string> url_with_query(
    std::string_view url, std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  UrlPtr handle(curl_url());
  if (!handle) return std::unexpected(MirunelError::http("cannot create a curl URL handle"));
  std::string out(url);
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, out.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(MirunelError::http(curl_url_strerror(rc)));
  const auto has_part = [&](CURLUPart part) {
    char* raw = nullptr;
    const bool present = curl_url_get(handle.get(), part, &raw, 0) == CURLUE_OK;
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
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

}  // namespace hoshipal::http
