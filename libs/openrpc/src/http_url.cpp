// The URL carrier: JSON-RPC over HTTP(S) through libcurl, which is loaded with dlopen only when a
// URL transport is made, so runs that use Unix sockets alone never map it (nor its TLS library).
// <curl/curl.h> serves for types and constants only; nothing here links against libcurl.
#include <dlfcn.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <quon/json/json.hpp>
#include <quon/openrpc/transport.hpp>
#include <string>
#include <string_view>

#include "curl_failure.hpp"
#include "status_text.hpp"

namespace quon::openrpc {

namespace {

// The few entry points of libcurl this carrier uses, resolved from the loaded library.
struct CurlApi {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  void (*free)(void*) = nullptr;
};

constexpr const char* kLibrary = "libcurl.so.4";

template <class F>
bool resolve(void* lib, const char* name, F& fn, std::string& missing) {
  // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

Result<CurlApi> load_curl() {
  // Never unloaded: libcurl and its TLS library register exit handlers of their own.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return OpenRpcError::connection(std::string("cannot load the HTTP client library ") + kLibrary + ": " +
                                    (why != nullptr ? why : "unknown error"));
  }
  CurlApi api;
  std::string missing;
  bool ok = resolve(lib, "curl_global_init", api.global_init, missing);
  ok = resolve(lib, "curl_easy_init", api.easy_init, missing) && ok;
  ok = resolve(lib, "curl_easy_cleanup", api.easy_cleanup, missing) && ok;
  ok = resolve(lib, "curl_easy_reset", api.easy_reset, missing) && ok;
  ok = resolve(lib, "curl_easy_setopt", api.easy_setopt, missing) && ok;
  ok = resolve(lib, "curl_easy_perform", api.easy_perform, missing) && ok;
  ok = resolve(lib, "curl_easy_getinfo", api.easy_getinfo, missing) && ok;
  ok = resolve(lib, "curl_easy_strerror", api.easy_strerror, missing) && ok;
  ok = resolve(lib, "curl_slist_append", api.slist_append, missing) && ok;
  ok = resolve(lib, "curl_slist_free_all", api.slist_free_all, missing) && ok;
  ok = resolve(lib, "curl_url", api.url, missing) && ok;
  ok = resolve(lib, "curl_url_set", api.url_set, missing) && ok;
  ok = resolve(lib, "curl_url_get", api.url_get, missing) && ok;
  ok = resolve(lib, "curl_url_cleanup", api.url_cleanup, missing) && ok;
  ok = resolve(lib, "curl_free", api.free, missing) && ok;
  if (!ok) {
    return OpenRpcError::connection(std::string("the HTTP client library ") + kLibrary + " lacks " + missing);
  }
  return api;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// What one exchange produced; filled by the curl callbacks and after the perform.
struct Exchange {
  detail::CurlFailure failure;  // code CURLE_OK when the transfer succeeded
  std::string body;
  long status = 0;            // status of the response whose head is being read or was read last
  bool has_location = false;  // that response carries a Location header
  bool rejected = false;      // a final non-2xx head was received; the transfer was stopped there
};

constexpr bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Each header line of every response in a redirect chain passes here.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    ex->status = 0;
    for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) != 0; ++i) {
      ex->status = ex->status * 10 + (line[i] - '0');
    }
    ex->has_location = false;
    ex->failure.following = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (ex->status >= 100 && ex->status < 200) return len;  // interim response, another head follows
    if (ex->status >= 200 && ex->status < 300) {
      ex->failure.head_done = true;
      return len;
    }
    if (is_followed_redirect(ex->status) && ex->has_location) {
      ex->failure.following = true;
      return len;
    }
    // The body of an error response is neither read nor reported.
    ex->rejected = true;
    return 0;
  }
  if (starts_with_ci(line, "location:")) ex->has_location = true;
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->body.append(data, size * count);
  return size * count;
}

// Failures while establishing the connection: resolution, TCP connect, proxy or TLS setup.
bool is_connect_failure(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace detail {

namespace {
std::string for_url(std::string_view what, std::string_view url) {
  std::string m(what);
  m += " for url (";
  m += url;
  m += ')';
  return m;
}
}  // namespace

OpenRpcError classify(const CurlFailure& f, std::string_view url) {
  const char* const in_flight = f.head_done ? "request or response body error" : "error sending request";
  if (f.code == CURLE_OPERATION_TIMEDOUT) return OpenRpcError::timeout(for_url(in_flight, url));
  if (is_connect_failure(f.code)) return OpenRpcError::connection(for_url("error sending request", url));
  if (f.invalid_url) return OpenRpcError::transport(for_url("builder error", url));
  if (f.code == CURLE_TOO_MANY_REDIRECTS ||
      (f.following && (f.code == CURLE_URL_MALFORMAT || f.code == CURLE_UNSUPPORTED_PROTOCOL))) {
    return OpenRpcError::transport(for_url("error following redirect", url));
  }
  if (f.code == CURLE_BAD_CONTENT_ENCODING) {
    return OpenRpcError::transport(for_url("error decoding response body", url));
  }
  return OpenRpcError::transport(for_url(in_flight, url));
}

}  // namespace detail

/// One libcurl easy handle (its connection cache is the pool) behind a mutex, and the small
/// thread pool on which the blocking transfers run so that I/O threads never wait on them.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create() {
    auto api = load_curl();
    if (!api) return api.error();
    // Idempotent, and guarded by libcurl's own lock in thread-safe builds.
    if (CURLcode c = api->global_init(CURL_GLOBAL_DEFAULT); c != CURLE_OK) {
      return OpenRpcError::connection(std::string("HTTP client initialisation failed: ") +
                                      api->easy_strerror(c));
    }
    CURL* easy = api->easy_init();
    if (easy == nullptr) return OpenRpcError::connection("HTTP client initialisation failed");
    return std::shared_ptr<HttpClient>(new HttpClient(*api, easy));
  }

  ~HttpClient() {
    pool_.join();
    api_.easy_cleanup(easy_);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  asio::thread_pool& pool() { return pool_; }

  // True when `url` parses and names http or https; reported as a builder error otherwise.
  bool url_is_usable(const std::string& url) const {
    CURLU* u = api_.url();
    if (u == nullptr) return false;
    bool ok = api_.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (ok) {
      char* scheme = nullptr;
      ok = api_.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr &&
           (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
      if (scheme != nullptr) api_.free(scheme);
    }
    api_.url_cleanup(u);
    return ok;
  }

  // One blocking POST; callers run it on `pool()`.
  Exchange post(const std::string& url, const std::string& body) {
    std::lock_guard lock(mu_);
    Exchange ex;
    if (!url_is_usable(url)) {
      ex.failure.code = CURLE_URL_MALFORMAT;
      ex.failure.invalid_url = true;
      return ex;
    }
    // Reset clears the options of the previous call but keeps the cached connections.
    api_.easy_reset(easy_);
    curl_slist* headers = nullptr;
    for (const char* h : {"Content-Type: application/json", "Accept: */*", "Expect:"}) {
      curl_slist* next = api_.slist_append(headers, h);
      if (next == nullptr) {
        api_.slist_free_all(headers);
        ex.failure.code = CURLE_OUT_OF_MEMORY;
        return ex;
      }
      headers = next;
    }
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    // No time limits: 0 would mean libcurl's 300 s default for connecting, so take the largest.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    set(CURLOPT_TIMEOUT_MS, 0L);
    set(CURLOPT_MAXAGE_CONN, 90L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
    if (no_proxy_) set(CURLOPT_NOPROXY, no_proxy_->c_str());
    // libcurl reads lower-case http_proxy only (upper case is unsafe in CGI programs); we run
    // as a command-line program, so honour HTTP_PROXY as well.
    if (http_proxy_upper_ && starts_with_ci(url, "http://")) set(CURLOPT_PROXY, http_proxy_upper_->c_str());

    ex.failure.code = api_.easy_perform(easy_);
    long final_status = 0;
    api_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &final_status);
    if (ex.failure.code == CURLE_OK && (final_status < 200 || final_status >= 300)) {
      // A redirect libcurl chose not to follow ends here like any other non-2xx answer.
      ex.rejected = true;
      ex.status = final_status;
    }
    api_.slist_free_all(headers);
    return ex;
  }

 private:
  HttpClient(const CurlApi& api, CURL* easy) : api_(api), easy_(easy) {
    if (!env_value("http_proxy")) http_proxy_upper_ = env_value("HTTP_PROXY");
    no_proxy_ = env_value("no_proxy");
    if (!no_proxy_) no_proxy_ = env_value("NO_PROXY");
  }

  template <class V>
  void set(CURLoption opt, V value) {
    // Options are fixed and valid for this libcurl; a refusal would show in the perform result.
    (void)api_.easy_setopt(easy_, opt, value);
  }

  CurlApi api_;
  CURL* easy_;
  std::mutex mu_;
  std::optional<std::string> http_proxy_upper_;
  std::optional<std::string> no_proxy_;
  // Last member: joined first on destruction, while the handle still exists.
  asio::thread_pool pool_{1};
};

namespace {

// Runs client.post on the client's pool and resumes the caller on its own executor.
// The pool task owns the URL and body: if the caller is torn down mid-transfer, the client's
// destructor waits for the task, which must not read the caller's frame meanwhile.
asio::awaitable<Exchange> post_off_thread(HttpClient& client, std::string url, std::string body) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Exchange)>(
      [&client](auto handler, std::string u, std::string b) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(client.pool(), [&client, u = std::move(u), b = std::move(b), handler = std::move(handler),
                                   work = std::move(work)]() mutable {
          Exchange result = client.post(u, b);
          auto ex = work.get_executor();
          // The guard goes with the completion: dropping it here could touch the caller's
          // context after the resumed caller has already torn it down.
          asio::post(ex, [handler = std::move(handler), result = std::move(result),
                          work = std::move(work)]() mutable { std::move(handler)(std::move(result)); });
        });
      },
      asio::use_awaitable, std::move(url), std::move(body));
}

}  // namespace

Result<std::shared_ptr<HttpClient>> make_http_client() {
  return HttpClient::create();
}

asio::awaitable<Result<std::string>> http_post_url(std::shared_ptr<HttpClient> client, std::string_view url,
                                                   std::string body) {
  if (!client) co_return OpenRpcError::transport("HTTP client not initialized");
  const std::string target(url);
  Exchange ex = co_await post_off_thread(*client, target, std::move(body));
  if (ex.rejected)
    co_return OpenRpcError::transport("HTTP error: " + detail::status_text(static_cast<unsigned>(ex.status)));
  if (ex.failure.code != CURLE_OK) co_return detail::classify(ex.failure, target);
  co_return json::utf8_lossy(ex.body);
}

Result<OpenRpcTransport> OpenRpcTransport::http(std::string url) {
  auto client = make_http_client();
  if (!client) return client.error();
  return OpenRpcTransport(Http{std::move(url)}, std::move(*client));
}

}  // namespace quon::openrpc
