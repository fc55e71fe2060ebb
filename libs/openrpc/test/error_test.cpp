/*
 * Pins the texts an OpenRpcError yields: display(), diagnostic() and the what() of the exception
 * thrown by Result::value(). Errors are built directly through their factory functions, so no
 * transport is involved.
 */
#include <quon/openrpc/error.hpp>
// (own header first, alone: it must be self-contained)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quon::openrpc {
namespace {

TEST(OpenRpcError, DisplayTextsOfEveryKind) {
  struct Case {
    OpenRpcError error;
    std::string display;
    std::string_view kind;
  };
  // Data is an optional around a JSON value: a held null prints "(data: null)", while nullopt
  // prints no data part at all. An empty message keeps its separators, hence the two spaces in
  // "RPC error 0:  (data: ...)".
  const Case cases[] = {
      {OpenRpcError::connection("m"), "Connection error: m", "Connection"},
      {OpenRpcError::serialization("m"), "Serialization error: m", "Serialization"},
      {OpenRpcError::deserialization("m"), "Deserialization error: m", "Deserialization"},
      {OpenRpcError::transport("m"), "Transport error: m", "Transport"},
      {OpenRpcError::rpc_error(-32601, "Method not found", std::nullopt),
       "RPC error -32601: Method not found", "RpcError"},
      {OpenRpcError::rpc_error(7, "m", json::Value{{"a", 1}}), R"(RPC error 7: m (data: {"a":1}))",
       "RpcError"},
      {OpenRpcError::rpc_error(0, "", json::Value::array({1, "x"})), R"(RPC error 0:  (data: [1,"x"]))",
       "RpcError"},
      {OpenRpcError::rpc_error(-1, "m", json::Value(nullptr)), "RPC error -1: m (data: null)", "RpcError"},
      {OpenRpcError::timeout("m"), "Timeout: m", "Timeout"},
      {OpenRpcError::invalid_response("m"), "Invalid response: m", "InvalidResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(kind_name(c.error.kind()), c.kind);
    EXPECT_THAT(c.error.diagnostic(), ::testing::StartsWith(std::string(c.kind)));
  }
}

TEST(OpenRpcError, DiagnosticNamesPayloadFields) {
  // The diagnostic quotes and escapes its text, so inner quotes appear with backslashes.
  EXPECT_EQ(OpenRpcError::transport("a \"b\"").diagnostic(), R"(Transport("a \"b\""))");
  EXPECT_EQ(OpenRpcError::rpc_error(-32000, "m", json::Value{{"a", 1}}).diagnostic(),
            R"(RpcError { code: -32000, message: "m", data: {"a":1} })");
  // Unlike display(), the diagnostic also states that data is absent.
  EXPECT_EQ(OpenRpcError::rpc_error(1, "m", std::nullopt).diagnostic(),
            R"(RpcError { code: 1, message: "m", data: none })");
}

TEST(OpenRpcError, ValueThrowsWithTheDisplayText) {
  Result<int> r = OpenRpcError::timeout("slow");
  try {
    (void)r.value();
    // Without this line a value() that returned normally would skip the catch block and the test
    // would pass.
    ADD_FAILURE() << "value() did not throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Timeout: slow");
  }
}

}  // namespace
}  // namespace quon::openrpc
