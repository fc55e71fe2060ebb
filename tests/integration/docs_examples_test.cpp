// Runs every example of the reference in docs/ against a live server, so the reference cannot
// drift from what the server does.
//
// An example is a fenced block with the info string `rpc`: one JSON request, a line "---", then
// the expected reply. A whole request ({"jsonrpc", "id", "method", "params"}) is sent as written
// and its whole reply compared; without an "id" it is a notification, and the expected reply is
// the HTTP status line, with no body. A short one ({"method", "params"}) is sent in an envelope
// and only the reply's {"result": ...} or {"error": ...} compared. The examples of one file run in
// order against one fresh server. In an expected value, the string "..." matches
// any value, a member "...": "..." lets an object have members not shown, and a last array
// element "..." lets an array go on.
//
// A block `rpc key=SCOPE` goes through the server's TCP door instead, with a key of that scope
// (`none`: no key); its expected reply may be a status line alone ("HTTP/1.1 401 Unauthorized").

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "harness.hpp"

namespace quon::integration {
namespace {

// Serves both as the wildcard value and as the member name that leaves an object open.
const std::string any = "...";

// Where `actual` differs from `pattern` ("" when it matches), `path` naming the place.
std::string difference(const json::Value& pattern, const json::Value& actual, const std::string& path) {
  if (pattern.is_string() && pattern.get<std::string>() == any) return "";
  if (pattern.is_object()) {
    if (!actual.is_object()) return path + ": expected an object, got " + actual.dump();
    const bool open = pattern.contains(any);
    for (const auto& [k, v] : pattern.items()) {
      if (k == any) continue;
      if (!actual.contains(k)) return path + ": missing member \"" + k + "\"";
      if (auto m = difference(v, actual[k], path + "." + k); !m.empty()) return m;
    }
    if (!open) {
      for (const auto& [k, v] : actual.items()) {
        if (!pattern.contains(k)) return path + ": unexpected member \"" + k + "\": " + v.dump();
      }
    }
    return "";
  }
  if (pattern.is_array()) {
    if (!actual.is_array()) return path + ": expected an array, got " + actual.dump();
    const bool open =
        !pattern.empty() && pattern.back().is_string() && pattern.back().get<std::string>() == any;
    const std::size_t n = open ? pattern.size() - 1 : pattern.size();
    if (open ? actual.size() < n : actual.size() != n)
      return path + ": expected " + std::to_string(n) + (open ? " or more" : "") + " elements, got " +
             std::to_string(actual.size()) + ": " + actual.dump().substr(0, 1200);
    for (std::size_t i = 0; i < n; ++i) {
      if (auto m = difference(pattern[i], actual[i], path + "[" + std::to_string(i) + "]"); !m.empty())
        return m;
    }
    return "";
  }
  if (pattern.is_number() && actual.is_number()) {
    if (pattern.get<double>() == actual.get<double>()) return "";
  } else if (pattern == actual) {
    return "";
  }
  return path + ": expected " + pattern.dump() + ", got " + actual.dump();
}

struct Example {
  int line = 0;
  std::string request;
  std::string expected;
  std::string scope;  // the key's scope on the TCP door; empty: the Unix socket
};

// One key per scope for the door examples.
const std::map<std::string, std::string> kDoorKeys = {
    {"search", "docs-search-0123456789abcdef"},
    {"write", "docs-write-0123456789abcdef"},
    {"admin", "docs-admin-0123456789abcdef"},
};

std::vector<Example> examples_in(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Example> out;
  std::string line;
  int n = 0;
  Example* cur = nullptr;
  bool reply = false;
  while (std::getline(in, line)) {
    ++n;
    if (cur == nullptr) {
      if (line == "```rpc" || line.starts_with("```rpc key=")) {
        out.push_back(Example{n, "", "", line.size() > 6 ? line.substr(11) : ""});
        cur = &out.back();
        reply = false;
      }
      continue;
    }
    if (line == "```") {
      cur = nullptr;
    } else if (line == "---") {
      reply = true;
    } else {
      (reply ? cur->expected : cur->request) += line + "\n";
    }
  }
  return out;
}

std::vector<fs::path> reference_files() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(QUON_SOURCE_DIR) / "docs")) {
    if (e.path().extension() == ".md") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes each run take the files in the same order.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Reference, ExamplesMatchTheLiveServer) {
  if (!fs::exists(bin("quon_indexer_server"))) GTEST_SKIP() << "needs " << bin("quon_indexer_server");
  std::size_t total = 0;
  for (const auto& file : reference_files()) {
    const auto examples = examples_in(file);
    if (examples.empty()) continue;
    testing::TempDir dir;
    std::vector<std::string> door;
    if (std::any_of(examples.begin(), examples.end(), [](const Example& e) { return !e.scope.empty(); })) {
      std::string keys;
      for (const auto& [scope, key] : kDoorKeys) keys += key + " " + scope + "\n";
      const std::string path = dir.write_file("keys", keys);
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
      door = {"--listen", "127.0.0.1:0", "--api-keys", path};
    }
    ServerProcess server(dir.file("s/rpc.sock"), dir.file("data"), door);
    ASSERT_TRUE(server.wait_ready()) << server.log();
    const int port = door.empty() ? 0 : door_port(server);
    ASSERT_TRUE(door.empty() || port != 0) << server.log();
    for (const auto& ex : examples) {
      const std::string where = file.filename().string() + ":" + std::to_string(ex.line);
      SCOPED_TRACE(where);
      auto request = json::parse(ex.request);
      ASSERT_TRUE(request) << "the request is not JSON: " << request.error().message;
      ++total;
      const bool whole = request->is_object() && request->contains("jsonrpc");
      if (!ex.scope.empty()) {
        ASSERT_TRUE(ex.scope == "none" || kDoorKeys.contains(ex.scope)) << "no key of scope " << ex.scope;
        ASSERT_TRUE(whole) << "a door example is a whole request";
        std::vector<std::string> args = {"-H", "content-type: application/json", "--data-binary",
                                         request->dump()};
        if (ex.scope != "none")
          args.insert(args.end(), {"-H", "Authorization: Bearer " + kDoorKeys.at(ex.scope)});
        args.push_back("http://127.0.0.1:" + std::to_string(port) + "/rpc");
        const auto reply = curl(args);
        std::string expected = ex.expected;
        while (!expected.empty() && expected.back() == '\n') expected.pop_back();
        if (expected.starts_with("HTTP/1.1 ")) {
          EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), expected);
          continue;
        }
        auto want = json::parse(expected);
        ASSERT_TRUE(want) << "the expected reply is not JSON: " << want.error().message;
        EXPECT_EQ(difference(*want, reply.json, "reply"), "") << reply.head << "\n"
                                                              << reply.body.substr(0, 2000);
        continue;
      }
      if (whole && !request->contains("id")) {
        auto reply = raw_call(server.socket(), http_post(request->dump()));
        std::string status = ex.expected;
        while (!status.empty() && status.back() == '\n') status.pop_back();
        EXPECT_EQ(reply.status, status);
        const auto head_end = reply.text.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << reply.text;
        EXPECT_EQ(reply.text.substr(head_end + 4), "") << "a notification's reply has no body";
        continue;
      }
      auto expected = json::parse(ex.expected);
      ASSERT_TRUE(expected) << "the expected reply is not JSON: " << expected.error().message;
      json::Value envelope = *request;
      if (!whole) {
        envelope["jsonrpc"] = "2.0";
        envelope["id"] = 1;
      }
      auto reply = raw_call(server.socket(), http_post(envelope.dump()));
      json::Value got = json::Value::object();
      if (whole) {
        got = reply.body;
      } else {
        if (reply.body.contains("result")) got["result"] = reply.body["result"];
        if (reply.body.contains("error")) got["error"] = reply.body["error"];
      }
      EXPECT_EQ(difference(*expected, got, "reply"), "") << reply.text.substr(0, 2000);
    }
  }
  EXPECT_GT(total, 0u) << "no examples found under docs/";
}

TEST(Reference, PatternMatching) {
  struct Case {
    const char* pattern;
    const char* actual;
    bool matches;
  };
  // Covers wildcards, open and closed objects and arrays, an open array that is too short, and an
  // integer equal to a float.
  const Case cases[] = {
      {R"({"a":"...","b":[1,"..."]})", R"({"a":{"x":1},"b":[1,2,3]})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"...":"..."})", R"({"a":1,"b":2})", true},
      {R"([1,2])", R"([1,2,3])", false},
      {R"([1,"..."])", R"([])", false},
      {R"({"n":2})", R"({"n":2.0})", true},
      {R"({"s":"x"})", R"({"s":"y"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.actual);
    // Only whether a difference was found is compared, not its wording.
    EXPECT_EQ(difference(json::parse(c.pattern).value(), json::parse(c.actual).value(), "v").empty(),
              c.matches);
  }
}

}  // namespace
}  // namespace quon::integration
