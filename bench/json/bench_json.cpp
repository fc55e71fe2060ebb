// Reading and pretty writing of search replies with quon::json, nlohmann/json and RapidJSON.
//   bench_json make CORPUS_DIR OUT_DIR     writes reply-small.json, reply-1mb.json, deep.json
//   bench_json speed FILE...                MB/s of every reader and writer on each file
//   bench_json once IMPL OP FILE            one read or write between callgrind's toggles
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "quon/json/json.hpp"

namespace {

namespace qj = quon::json;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<qj::Value> corpus(const std::string& dir) {
  std::vector<qj::Value> docs;
  for (const char* name : {"jargon.jsonl", "devil.jsonl"}) {
    std::ifstream in(dir + "/" + name);
    for (std::string line; std::getline(in, line);) {
      if (auto v = qj::parse(line)) docs.push_back(std::move(*v));
    }
  }
  return docs;
}

// A search.query reply as the server writes it: hits with the stored document, id and score.
std::string reply(const std::vector<const qj::Value*>& docs, std::size_t limit) {
  qj::Value hits = qj::Value::array();
  double score = 25.0;
  for (const qj::Value* d : docs) {
    qj::Value hit;
    hit["doc"] = *d;
    hit["id"] = (*d)["id"];
    hit["score"] = score;
    score *= 0.9973;
    hits.push_back(std::move(hit));
  }
  qj::Value result;
  result["hits"] = std::move(hits);
  result["limit"] = limit;
  result["offset"] = 0;
  result["total"] = docs.size() * 7;
  result["total_exact"] = true;
  qj::Value envelope;
  envelope["jsonrpc"] = "2.0";
  envelope["result"] = std::move(result);
  envelope["id"] = 2;
  return qj::to_compact(envelope).value();
}

int make(const std::string& corpus_dir, const std::string& out) {
  auto docs = corpus(corpus_dir);
  if (docs.size() < 1000) {
    std::cerr << "corpus too small: " << docs.size() << " documents\n";
    return 1;
  }
  // Ten short entries make a reply of about 3.8 KB, the size of a default search.
  std::vector<const qj::Value*> small;
  for (const auto& d : docs) {
    if (small.size() < 10 && d["body"].get_ref<const std::string&>().size() < 480) small.push_back(&d);
  }
  // A thousand longer entries make about 1 MB, a search with --limit 1000.
  std::vector<const qj::Value*> large;
  for (const auto& d : docs) {
    if (large.size() < 1000 && d["body"].get_ref<const std::string&>().size() >= 450) large.push_back(&d);
  }
  spit(out + "/reply-small.json", reply(small, 10));
  spit(out + "/reply-1mb.json", reply(large, 1000));
  // Deep nesting: 120 levels of alternating objects and arrays, repeated to about 1 MB.
  std::string one;
  for (int i = 0; i < 60; ++i) one += "{\"a\":[";
  one += "1";
  for (int i = 0; i < 60; ++i) one += "]}";
  std::string deep = "[" + one;
  while (deep.size() < 1'000'000) deep += "," + one;
  deep += "]";
  spit(out + "/deep.json", deep);
  return 0;
}

// One implementation: read a text into its DOM, write its DOM in the pretty form.
struct Impl {
  const char* name;
  std::function<void(const std::string&)> read;
  std::function<void(const std::string&)> prepare;  // read once, kept for `write`
  std::function<std::size_t()> write;               // bytes written
};

std::vector<Impl> impls() {
  static qj::Value quon_value;
  static nlohmann::json nl_value;
  static rapidjson::Document rj_value;
  return {
      {"quon",
       [](const std::string& t) {
         auto d = qj::parse_document(t);
         if (!d) std::abort();
       },
       [](const std::string& t) { quon_value = qj::parse(t).value(); },
       [] { return qj::to_pretty(quon_value).value().size(); }},
      {"nlohmann",
       [](const std::string& t) {
         auto v = nlohmann::json::parse(t);
         if (v.is_discarded()) std::abort();
       },
       [](const std::string& t) { nl_value = nlohmann::json::parse(t); },
       [] { return nl_value.dump(2).size(); }},
      {"rapidjson",
       [](const std::string& t) {
         rapidjson::Document d;
         if (d.Parse(t.data(), t.size()).HasParseError()) std::abort();
       },
       [](const std::string& t) { rj_value.Parse(t.data(), t.size()); },
       [] {
         rapidjson::StringBuffer buf;
         rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
         w.SetIndent(' ', 2);
         rj_value.Accept(w);
         return buf.GetSize();
       }},
      // RapidJSON checking UTF-8 as the strict readers do.
      {"rapidjson-utf8",
       [](const std::string& t) {
         rapidjson::Document d;
         if (d.Parse<rapidjson::kParseValidateEncodingFlag>(t.data(), t.size()).HasParseError()) std::abort();
       },
       nullptr, nullptr},
  };
}

// Median MB/s of five batches of about 60 ms each.
double speed(const std::function<std::size_t()>& op) {
  using clock = std::chrono::steady_clock;
  std::size_t bytes = op();
  int per_batch = 1;
  for (;;) {
    auto t0 = clock::now();
    for (int i = 0; i < per_batch; ++i) op();
    if (clock::now() - t0 > std::chrono::milliseconds(60)) break;
    per_batch *= 2;
  }
  std::vector<double> rates;
  for (int b = 0; b < 5; ++b) {
    auto t0 = clock::now();
    for (int i = 0; i < per_batch; ++i) op();
    std::chrono::duration<double> s = clock::now() - t0;
    rates.push_back(static_cast<double>(bytes) * per_batch / s.count() / 1e6);
  }
  std::sort(rates.begin(), rates.end());
  return rates[2];
}

int run_speed(const std::vector<std::string>& files) {
  for (const auto& path : files) {
    std::string text = slurp(path);
    std::string name = path.substr(path.find_last_of('/') + 1);
    for (const auto& impl : impls()) {
      double r = speed([&] {
        impl.read(text);
        return text.size();
      });
      std::printf("%s %s read %zu %.1f\n", name.c_str(), impl.name, text.size(), r);
      if (!impl.write) continue;
      impl.prepare(text);
      std::size_t out = impl.write();
      double w = speed([&] { return impl.write(); });
      std::printf("%s %s write %zu %.1f\n", name.c_str(), impl.name, out, w);
    }
  }
  return 0;
}

int run_once(const std::string& impl_name, const std::string& op, const std::string& path) {
  std::string text = slurp(path);
  for (const auto& impl : impls()) {
    if (impl.name != impl_name) continue;
    if (op == "read") {
      impl.read(text);  // warm the allocator as a second read would find it
      CALLGRIND_TOGGLE_COLLECT;
      impl.read(text);
      CALLGRIND_TOGGLE_COLLECT;
      std::printf("%zu\n", text.size());
      return 0;
    }
    if (op == "write" && impl.write) {
      impl.prepare(text);
      impl.write();
      CALLGRIND_TOGGLE_COLLECT;
      std::size_t n = impl.write();
      CALLGRIND_TOGGLE_COLLECT;
      std::printf("%zu\n", n);
      return 0;
    }
  }
  std::cerr << "unknown implementation or operation\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "make") return make(args[1], args[2]);
  if (args.size() >= 2 && args[0] == "speed") return run_speed({args.begin() + 1, args.end()});
  if (args.size() == 4 && args[0] == "once") return run_once(args[1], args[2], args[3]);
  std::cerr << "usage: bench_json make CORPUS_DIR OUT_DIR | speed FILE... | once IMPL read|write FILE\n";
  return 2;
}
