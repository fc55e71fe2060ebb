#pragma once

#include <span>
#include <string_view>

namespace quon::ui {

/// One file of the page, embedded into the program at build time.
struct Asset {
  std::string_view path;  ///< as requested, e.g. "/index.html"
  std::string_view content_type;
  std::string_view body;
  std::string_view gzip;  ///< the same bytes gzip-compressed
  std::string_view etag;  ///< quoted, of `body`
  std::string_view gzip_etag;
};

/// Whether an Accept-Encoding value takes gzip (named or by "*", with a q above 0).
[[nodiscard]] bool accepts_gzip(std::string_view accept_encoding);

/// Every embedded file, sorted by path.
[[nodiscard]] std::span<const Asset> assets();

/// The file served for `path` ("/" is "/index.html"), or null.
[[nodiscard]] const Asset* find_asset(std::string_view path);

}  // namespace quon::ui
