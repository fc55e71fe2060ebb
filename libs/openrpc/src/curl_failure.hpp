#pragma once

// Types and constants only: libcurl itself is loaded at run time (see http_url.cpp).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <quon/openrpc/error.hpp>
#include <string_view>

namespace quon::openrpc::detail {

/// How one transfer of the URL carrier failed, as far as classification needs to know.
struct CurlFailure {
  CURLcode code = CURLE_OK;
  bool invalid_url = false;  ///< the URL did not parse or names neither http nor https
  bool head_done = false;    ///< a complete 2xx head had arrived: the body was being read
  bool following = false;    ///< a redirect was being followed when it failed
};

/// Time-out first, then failures to establish the connection, then everything else (Transport);
/// the message is the client's one-line description plus " for url (<url>)".
[[nodiscard]] OpenRpcError classify(const CurlFailure& f, std::string_view url);

}  // namespace quon::openrpc::detail
