// libFuzzer target for the client's reading of a reply body: any bytes give a result or an error
// of the documented kinds, never a crash, and an error always has a display text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <quon/json/json.hpp>
#include <quon/openrpc/envelope.hpp>
#include <string_view>

using namespace quon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = openrpc::parse_rpc_response<json::Value>(text);
  if (r) {
    // A result is never absent: null counts as "neither result nor error".
    if (r->is_null()) std::abort();
    std::string out;
    (void)json::write_compact(out, *r);
  } else if (r.error().display().empty()) {
    std::abort();
  }
  return 0;
}
