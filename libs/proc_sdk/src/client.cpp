/*
 * Reads JSON results into typed output records and sends typed requests over the transport the
 * client owns. Each client method pairs a method name with its parameter record and names the
 * output record as the template argument of the transport call. The read_json functions share one
 * reader: they first require an object, then take members one at a time into a local record. The
 * first failure ends the read, so a partly filled record is never returned.
 */
#include "quon/proc_sdk/client.hpp"

#include <limits>
#include <string_view>

namespace quon::proc_sdk {

namespace {

// Reads the members of one result object by the common rules; values go to out-parameters
// so that no result<T> is dereferenced on the way.
class MemberReader {
 public:
  MemberReader(const json::Value& v, const openrpc::ReadContext& c) : v_(v), c_(c) {}

  // Fails unless the value is an object; `record` names the expected struct.
  [[nodiscard]] json::Result<void> object(std::string_view record) const {
    // Called before any member lookup, so a result such as a number or an array is reported as a
    // type mismatch of the whole record, not as a problem with one field.
    if (!v_.is_object()) return json::Error::with(openrpc::invalid_type(v_, "struct " + std::string(record)));
    return {};
  }

  // When find succeeds with required set to true, m is not null, so it is dereferenced without a
  // further test.
  [[nodiscard]] json::Result<void> required(std::string_view name, bool& out) const {
    const json::Value* m = nullptr;
    if (auto f = find(name, true, m); !f) return f;
    if (!m->is_boolean()) return field_error(name, openrpc::invalid_type(*m, "a boolean"));
    out = m->get<bool>();
    return {};
  }

  [[nodiscard]] json::Result<void> required(std::string_view name, std::int64_t& out) const {
    const json::Value* m = nullptr;
    if (auto f = find(name, true, m); !f) return f;
    return as_i64(name, *m, out);
  }

  // A missing or null member is a success that leaves out as it was, which is absent in a fresh
  // record. The number is parsed into a local first, so a failed conversion does not touch out
  // either.
  [[nodiscard]] json::Result<void> optional(std::string_view name, std::optional<std::int64_t>& out) const {
    const json::Value* m = nullptr;
    if (auto f = find(name, false, m); !f) return f;
    if (m == nullptr) return {};
    std::int64_t i = 0;
    if (auto r = as_i64(name, *m, i); !r) return r;
    out = i;
    return {};
  }

  [[nodiscard]] json::Result<void> optional(std::string_view name, std::optional<std::string>& out) const {
    const json::Value* m = nullptr;
    if (auto f = find(name, false, m); !f) return f;
    if (m == nullptr) return {};
    if (!m->is_string()) return field_error(name, openrpc::invalid_type(*m, "a string"));
    out = m->get<std::string>();
    return {};
  }

 private:
  // Sets `out` to the member, or leaves it null when the member is missing or null and optional.
  [[nodiscard]] json::Result<void> find(std::string_view name, bool required, const json::Value*& out) const {
    // Lookup yields a single member, so a repeated name can only be learned from the read context.
    // This comes before the null and missing cases, so a duplicate fails for optional members too.
    if (c_.has_duplicate(name)) return json::Error::with("duplicate field `" + std::string(name) + "`");
    auto it = v_.find(name);
    if (it == v_.end()) {
      if (required) return json::Error::with("missing field `" + std::string(name) + "`");
      return {};
    }
    // A null for a required member is passed on instead, and the caller's type check then rejects
    // it as a wrong type, not as a missing field.
    if (!required && it->is_null()) return {};
    // Points into the value being read, so it is usable only while that value exists.
    out = &*it;
    return {};
  }

  static json::Error field_error(std::string_view name, const std::string& what) {
    return json::Error::with("field `" + std::string(name) + "`: " + what);
  }

  // An integer that fits int64; a fraction, an exponent form or a larger value fails.
  static json::Result<void> as_i64(std::string_view name, const json::Value& m, std::int64_t& out) {
    // Tested before the signed case so that a value above the int64 maximum is refused rather than
    // narrowed: 9223372036854775807 is accepted, 9223372036854775808 gives the invalid value
    // error.
    if (m.is_number_unsigned()) {
      const auto u = m.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return field_error(name, "invalid value: integer `" + std::to_string(u) + "`, expected i64");
      }
      out = static_cast<std::int64_t>(u);
      return {};
    }
    // Needs no range check, since a signed value such as -5 already fits.
    if (m.is_number_integer()) {
      out = m.get<std::int64_t>();
      return {};
    }
    // Strings, booleans and numbers such as 1.5 end here, as does null for a required member.
    return field_error(name, openrpc::invalid_type(m, "i64"));
  }

  // Both references are borrowed: the value and the context must outlive the reader, which lives
  // only within one read_json call.
  const json::Value& v_;
  const openrpc::ReadContext& c_;
};

}  // namespace

// An ok of false is still a successful read, so callers have to look at the member themselves.
json::Result<ServiceSetOutput> ServiceSetOutput::read_json(const json::Value& v,
                                                           const openrpc::ReadContext& c) {
  MemberReader r(v, c);
  ServiceSetOutput out;
  if (auto e = r.object("ServiceSetOutput"); !e) return e.error();
  if (auto e = r.required("ok", out.ok); !e) return e.error();
  return out;
}

json::Result<ActionSetOutput> ActionSetOutput::read_json(const json::Value& v,
                                                         const openrpc::ReadContext& c) {
  MemberReader r(v, c);
  ActionSetOutput out;
  if (auto e = r.object("ActionSetOutput"); !e) return e.error();
  if (auto e = r.required("ok", out.ok); !e) return e.error();
  return out;
}

// Members are checked in the order written, so when both are missing the error names job_id.
json::Result<ServiceRestartOutput> ServiceRestartOutput::read_json(const json::Value& v,
                                                                   const openrpc::ReadContext& c) {
  MemberReader r(v, c);
  ServiceRestartOutput out;
  if (auto e = r.object("ServiceRestartOutput"); !e) return e.error();
  if (auto e = r.required("job_id", out.job_id); !e) return e.error();
  if (auto e = r.required("ok", out.ok); !e) return e.error();
  return out;
}

json::Result<ServiceStopOutput> ServiceStopOutput::read_json(const json::Value& v,
                                                             const openrpc::ReadContext& c) {
  MemberReader r(v, c);
  ServiceStopOutput out;
  if (auto e = r.object("ServiceStopOutput"); !e) return e.error();
  if (auto e = r.required("cancelled", out.cancelled); !e) return e.error();
  if (auto e = r.required("ok", out.ok); !e) return e.error();
  return out;
}

// An empty object is a valid result with every member absent. A member that is present must still
// have the right type: a pid given as a string fails the whole read.
json::Result<ServiceStatusOutput> ServiceStatusOutput::read_json(const json::Value& v,
                                                                 const openrpc::ReadContext& c) {
  MemberReader r(v, c);
  ServiceStatusOutput out;
  if (auto e = r.object("ServiceStatusOutput"); !e) return e.error();
  if (auto e = r.optional("current_run_id", out.current_run_id); !e) return e.error();
  if (auto e = r.optional("name", out.name); !e) return e.error();
  if (auto e = r.optional("pid", out.pid); !e) return e.error();
  if (auto e = r.optional("restarts", out.restarts); !e) return e.error();
  if (auto e = r.optional("state", out.state); !e) return e.error();
  return out;
}

asio::awaitable<openrpc::Result<QuonProcRPCAPIClient>> QuonProcRPCAPIClient::connect_socket(
    std::string path) {
  auto t = co_await openrpc::OpenRpcTransport::unix_socket(std::move(path));
  // Checked before the dereference below; the transport's error is passed on as it is and no
  // client is made.
  if (!t) co_return t.error();
  co_return QuonProcRPCAPIClient(std::move(*t));
}

// The parameters are taken by value, so they live in the coroutine frame while the call is
// suspended. The client itself is reached through this and must stay alive until the awaitable
// finishes.
asio::awaitable<openrpc::Result<ServiceSetOutput>> QuonProcRPCAPIClient::service_set(
    ServiceSetInput params) const {
  co_return co_await transport_.call<ServiceSetOutput>("service.set", std::move(params));
}

asio::awaitable<openrpc::Result<ActionSetOutput>> QuonProcRPCAPIClient::action_set(
    ActionSetInput params) const {
  co_return co_await transport_.call<ActionSetOutput>("action.set", std::move(params));
}

asio::awaitable<openrpc::Result<ServiceRestartOutput>> QuonProcRPCAPIClient::service_restart(
    ServiceRestartInput params) const {
  co_return co_await transport_.call<ServiceRestartOutput>("service.restart", std::move(params));
}

asio::awaitable<openrpc::Result<ServiceStatusOutput>> QuonProcRPCAPIClient::service_status(
    ServiceStatusInput params) const {
  co_return co_await transport_.call<ServiceStatusOutput>("service.status", std::move(params));
}

// The typed reply is returned without looking at it, so an ok of false reaches the caller as a
// value and not as an error.
asio::awaitable<openrpc::Result<ServiceStopOutput>> QuonProcRPCAPIClient::service_stop(
    ServiceStopInput params) const {
  co_return co_await transport_.call<ServiceStopOutput>("service.stop", std::move(params));
}

}  // namespace quon::proc_sdk
