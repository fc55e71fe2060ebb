#include "quon/search_engine/engine.hpp"

namespace quon::search_engine {

void throw_exception_from_error(const EngineError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

struct Engine::Impl {};

namespace {
EngineError not_ready() {
  return {internal_error, "not implemented yet"};
}
}  // namespace

bool valid_db_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;
Result<std::unique_ptr<Engine>> Engine::open(std::filesystem::path) {
  return std::unique_ptr<Engine>(new Engine(std::make_unique<Impl>()));
}
Result<json::Value> Engine::db_create(std::string_view, const json::Value&) {
  return not_ready();
}
Result<json::Value> Engine::db_delete(std::string_view) {
  return not_ready();
}
Result<json::Value> Engine::db_list() {
  return not_ready();
}
Result<json::Value> Engine::db_info(std::string_view) {
  return not_ready();
}
bool Engine::db_exists(std::string_view) {
  return false;
}
Result<json::Value> Engine::doc_add(std::string_view, const json::Value&) {
  return not_ready();
}
Result<json::Value> Engine::doc_add_batch(std::string_view, const json::Value&) {
  return not_ready();
}
void Engine::doc_add_async(std::string_view, const json::Value&, WriteCompletion done) {
  done(not_ready());
}
void Engine::doc_add_batch_async(std::string_view, const json::Value&, WriteCompletion done) {
  done(not_ready());
}
Result<json::Value> Engine::search(std::string_view, const json::Value&, std::int64_t, std::int64_t) {
  return not_ready();
}
std::vector<std::string> Engine::load_problems() const {
  return {};
}
void Engine::close() {}

}  // namespace quon::search_engine
