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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.hpp"

namespace quon::integration {
namespace {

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
             std::to_string(actual.size()) + ": " + actual.dump().substr(0, 300);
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
      if (line == "```rpc") {
        out.push_back(Example{n, "", ""});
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
    ServerProcess server(dir.file("s/rpc.sock"), dir.file("data"));
    ASSERT_TRUE(server.wait_ready()) << server.log();
    for (const auto& ex : examples) {
      const std::string where = file.filename().string() + ":" + std::to_string(ex.line);
      SCOPED_TRACE(where);
      auto request = json::parse(ex.request);
      ASSERT_TRUE(request) << "the request is not JSON: " << request.error().message;
      ++total;
      const bool whole = request->is_object() && request->contains("jsonrpc");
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
    EXPECT_EQ(difference(json::parse(c.pattern).value(), json::parse(c.actual).value(), "v").empty(),
              c.matches);
  }
}

}  // namespace
}  // namespace quon::integration
