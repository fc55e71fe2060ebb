/*
 * Tests how action and service specs are turned into checked supervisor settings, and how the wait
 * between retries is computed. A spec goes through to_settings or check_service, which give back
 * either a value or an error whose text names the offending member; the tests pin both the
 * converted values and those texts. The action tests start from minimal(), an accepted spec, and
 * change it, so an outcome can be traced to the change. No state is shared between tests.
 */
#include "quon/supervisor/settings.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <limits>

namespace {

using namespace quon::supervisor;
namespace sdk = quon::proc_sdk;

TEST(RetryDelay, DoublesUpToTheCapWithBackoffOnly) {
  RetrySettings r;
  r.delay = Ms(2000);
  r.max_delay = Ms(60000);
  r.backoff = true;
  // Attempts count from 1 and the delay is 2000 * 2^(attempt - 1): attempt 5 gives 32000, attempt
  // 6 would give 64000 and is cut to 60000, and attempt 7 stays there.
  const std::int64_t expected[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (std::int64_t attempt = 1; attempt <= 7; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(retry_delay(r, attempt).count(), expected[attempt - 1]);
  }
  // Far past 63 doublings nothing overflows.
  EXPECT_EQ(retry_delay(r, 1000).count(), 60000);
  // With the largest possible cap, the cap no longer hides an overflow: 2000 doubled 999 times
  // does not fit in 64 bits, so the result must stop at the maximum instead of wrapping.
  r.max_delay = Ms(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(retry_delay(r, 1000).count(), std::numeric_limits<std::int64_t>::max());
  // A first delay above the cap is capped too.
  r.delay = Ms(90000);
  r.max_delay = Ms(60000);
  EXPECT_EQ(retry_delay(r, 1).count(), 60000);

  // Without backoff the attempt number has no effect. With doubling, attempt 9 would be 500 * 256
  // = 128000, cut to 60000, so the 500 expected below shows that no doubling took place.
  r.backoff = false;
  r.delay = Ms(500);
  EXPECT_EQ(retry_delay(r, 1).count(), 500);
  EXPECT_EQ(retry_delay(r, 9).count(), 500);
}

// The accepted baseline that the tests edit. Its name matters: the self dependency case and the
// health check of another action are judged against "srv", so renaming it here changes those
// outcomes.
sdk::ActionSpec minimal() {
  sdk::ActionSpec a;
  a.name = "srv";
  a.script = "/bin/true";
  return a;
}

TEST(ActionSettings, DefaultsAndComponentValues) {
  auto s = to_settings(minimal());
  // Must be an ASSERT, since the lines below dereference the result; it ends the test when there
  // is no value.
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->stop_signal, SIGTERM);
  EXPECT_EQ(s->stop_timeout, Ms(10000));
  EXPECT_FALSE(s->retry.start_timeout.has_value());
  EXPECT_TRUE(s->probes.empty());

  auto a = minimal();
  a.stop_signal = "SIGINT";
  // These initializers are positional, so reordering the struct's fields would silently change
  // what is tested. The 5 is read back as max_attempts below.
  a.retry_policy = sdk::RetryPolicy{true, 2000, 5, 60000, std::nullopt, 60000};
  sdk::HealthCheck h;
  // Has to equal the action's own name, or the whole spec is refused.
  h.action = "srv";
  h.openrpc_socket = "/run/s.sock";
  // The second value is the retry count; 0 is given on purpose, to see it raised to 1.
  h.health_check_policy = sdk::HealthCheckPolicy{2000, 0, 5000, 5000};
  a.health_checks = std::vector<sdk::HealthCheck>{h};
  // The second member holds ports and the fourth socket paths, as the kill_ports and kill_sockets
  // checks at the end confirm.
  a.kill_other = sdk::KillOther{std::nullopt, std::vector<std::int64_t>{8080}, std::nullopt,
                                std::vector<std::string>{"/run/s.sock"}};
  s = to_settings(a);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->stop_signal, SIGINT);
  EXPECT_EQ(s->retry.start_timeout, Ms(60000));
  EXPECT_EQ(s->retry.max_attempts, 5);
  // Guards the indexing of probes[0] that follows.
  ASSERT_EQ(s->probes.size(), 1U);
  EXPECT_EQ(s->probes[0].kind, ProbeKind::openrpc_socket);
  EXPECT_EQ(s->probes[0].timing.start_period, Ms(5000));
  EXPECT_EQ(s->probes[0].timing.retries, 1) << "0 retries still needs one failure";
  EXPECT_EQ(s->kill_sockets, std::vector<std::string>{"/run/s.sock"});
  EXPECT_EQ(s->kill_ports, std::vector<std::int64_t>{8080});
}

TEST(ActionSettings, RefusesWhatItCannotRunNamingTheMember) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(sdk::ActionSpec&);
    const char* message;
  };
  const Case cases[] = {
      {"relative script", [](sdk::ActionSpec& a) { a.script = "bin/srv"; },
       "spec.script: must be an absolute path"},
      {"shell", [](sdk::ActionSpec& a) { a.interpreter = "bash"; },
       "spec.interpreter: \"bash\" is not supported (only \"exec\")"},
      {"signal", [](sdk::ActionSpec& a) { a.stop_signal = "SIGFOO"; },
       "spec.stop_signal: unknown signal \"SIGFOO\""},
      {"negative stop", [](sdk::ActionSpec& a) { a.stop_timeout_ms = -1; },
       "spec.stop_timeout_ms: must not be negative"},
      {"negative delay",
       [](sdk::ActionSpec& a) {
         sdk::RetryPolicy r;
         r.delay_ms = -5;
         a.retry_policy = r;
       },
       "spec.retry_policy.delay_ms: must not be negative"},
      {"negative attempts",
       [](sdk::ActionSpec& a) {
         sdk::RetryPolicy r;
         r.max_attempts = -1;
         a.retry_policy = r;
       },
       "spec.retry_policy.max_attempts: must not be negative"},
      {"schedule", [](sdk::ActionSpec& a) { a.schedule_policy = sdk::SchedulePolicy{}; },
       "spec.schedule_policy: not supported"},
      {"tty", [](sdk::ActionSpec& a) { a.tty = true; }, "spec.tty: not supported"},
      {"not a process", [](sdk::ActionSpec& a) { a.is_process = false; },
       "spec.is_process: false is not supported"},
      {"two targets",
       [](sdk::ActionSpec& a) {
         sdk::HealthCheck h;
         // Two targets at once break the rule that a check has exactly one.
         h.tcp_port = 80;
         h.openrpc_socket = "/s";
         a.health_checks = std::vector<sdk::HealthCheck>{h};
       },
       "spec.health_checks[0]: needs exactly one of openrpc_socket, openrpc_http_url, http_url, tcp_port"},
      {"check of another action",
       [](sdk::ActionSpec& a) {
         sdk::HealthCheck h;
         h.action = "other";
         h.tcp_port = 80;
         a.health_checks = std::vector<sdk::HealthCheck>{h};
       },
       "spec.health_checks[0].action: names \"other\", not this action \"srv\""},
      {"negative interval",
       [](sdk::ActionSpec& a) {
         sdk::HealthCheck h;
         // One target keeps the exactly-one rule satisfied, so the negative interval is what gets
         // refused.
         h.tcp_port = 80;
         sdk::HealthCheckPolicy p;
         p.interval_ms = -1;
         h.health_check_policy = p;
         a.health_checks = std::vector<sdk::HealthCheck>{h};
       },
       "spec.health_checks[0].health_check_policy.interval_ms: must not be negative"},
      {"https check",
       [](sdk::ActionSpec& a) {
         sdk::HealthCheck h;
         h.http_url = "https://x/";
         a.health_checks = std::vector<sdk::HealthCheck>{h};
       },
       "spec.health_checks[0].http_url: must be an http:// URL"},
      {"kill by filter",
       [](sdk::ActionSpec& a) {
         sdk::KillOther k;
         k.process_filters = std::vector<std::string>{"srv"};
         a.kill_other = k;
       },
       "spec.kill_other.process_filters: not supported"},
      {"bad port",
       [](sdk::ActionSpec& a) {
         sdk::KillOther k;
         k.port = std::vector<std::int64_t>{0};
         a.kill_other = k;
       },
       "spec.kill_other.port: 0 is not between 1 and 65535"},
      {"self dependency",
       [](sdk::ActionSpec& a) {
         a.depends_on = std::vector<sdk::ActionDep>{{"srv", std::nullopt}};
       },
       "spec.depends_on[0].action: an action cannot depend on itself"},
      {"dep type",
       [](sdk::ActionSpec& a) {
         // "db" differs from the action's own name, so the self dependency rule does not apply and
         // the type is what gets refused.
         a.depends_on = std::vector<sdk::ActionDep>{{"db", "wants"}};
       },
       "spec.depends_on[0].dep_type: \"wants\" is not supported (\"after\" or \"requires\")"},
      {"name with slash", [](sdk::ActionSpec& a) { a.name = "../x"; },
       "spec.name: must not contain '/' or be \".\" or \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh spec per case, so edits do not pile up.
    auto a = minimal();
    c.edit(a);
    auto s = to_settings(a);
    ASSERT_FALSE(s.has_value());
    // Compares the full text, so rewording a message means updating the table.
    EXPECT_EQ(s.error().message, c.message);
  }
}

// Every name a file can have is kept; a name whose log file could not be made is refused.
TEST(Names, AreOneFileNameWithRoomForTheLogSuffixes) {
  const std::string emoji = "\xF0\x9F\x90\xB3";  // 4 bytes: the limit counts bytes
  // 62 * 4 = 248 bytes fits the action limit of 249, and one more emoji makes 252. The limit
  // itself comes from the suffix: 249 + 6 for ".log.1" = 255.
  std::string e62;
  for (int i = 0; i < 62; ++i) e62 += emoji;
  struct Case {
    // A std::string rather than a C string, so the name with a NUL inside keeps its 3 bytes.
    std::string name;
    const char* action_error;   // empty: accepted
    const char* service_error;  // empty: accepted
  };
  const Case cases[] = {
      {"quon_indexer_server", "", ""},
      {"a", "", ""},
      {"...", "", ""},
      {".hidden", "", ""},
      {"with space", "", ""},
      {"-starts-with-dash", "", ""},
      {"web.log", "", ""},
      {"line\nbreak", "", ""},
      {"\u00fcn\u00efc\u00f6d\u00e9", "", ""},  // UTF-8
      {std::string(249, 'x'), "", ""},
      {e62, "", ""},  // 248 bytes
      {std::string(250, 'x'),
       "spec.name: is 250 bytes, at most 249 are allowed (its log file NAME.log.1 must fit the 255-byte "
       "file name limit)",
       ""},
      {e62 + emoji, "spec.name: is 252 bytes, at most 249 are allowed", ""},
      {std::string(255, 'x'), "spec.name: is 255 bytes", ""},
      {std::string(256, 'x'), "spec.name: is 256 bytes",
       "config.service.name: is 256 bytes, at most 255 are allowed (its log directory must fit the "
       "255-byte file name limit)"},
      {std::string(300, 'x'), "spec.name: is 300 bytes, at most 249", "config.service.name: is 300 bytes"},
      {"", "spec.name: must not be empty", "config.service.name: must not be empty"},
      {".", "spec.name: must not contain '/'", "config.service.name: must not contain '/'"},
      {"..", "spec.name: must not contain '/'", "config.service.name: must not contain '/'"},
      {"a/b", "spec.name: must not contain '/'", "config.service.name: must not contain '/'"},
      {"/", "spec.name: must not contain '/'", "config.service.name: must not contain '/'"},
      {std::string("a\0b", 3), "spec.name: must not contain a NUL byte",
       "config.service.name: must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    // Long names are traced by size only, to keep failure output readable.
    SCOPED_TRACE(c.name.size() > 40 ? std::to_string(c.name.size()) + " bytes" : c.name);
    auto a = minimal();
    a.name = c.name;
    auto s = to_settings(a);
    if (*c.action_error == '\0') {
      EXPECT_TRUE(s.has_value()) << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value());
      // Only the start is compared, which lets most long-name rows leave out the explanation after
      // the limit.
      EXPECT_TRUE(s.error().message.starts_with(c.action_error)) << s.error().message;
    }
    // The same name is also tried as a service name, whose limit is 255 rather than 249: 250 bytes
    // is refused above and accepted here.
    sdk::ServiceSpec svc;
    svc.name = c.name;
    auto r = check_service(svc);
    if (*c.service_error == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message.starts_with(c.service_error)) << r.error().message;
    }
  }
}

TEST(ServiceCheck, RefusesUnsupportedRelations) {
  // One spec is reused throughout, so a refused member is put right before the next is set;
  // otherwise the earlier error could be reported again.
  sdk::ServiceSpec s;
  s.name = "svc";
  EXPECT_TRUE(check_service(s).has_value());
  s.status = "restart";
  EXPECT_EQ(check_service(s).error().message,
            "config.service.status: \"restart\" is not supported (\"start\" or \"stop\")");
  s.status = "start";
  // The two "a" entries are not neighbours, so comparing adjacent names would not find them.
  s.actions = std::vector<std::string>{"a", "b", "a"};
  EXPECT_EQ(check_service(s).error().message, "config.service.actions: \"a\" is listed twice");
  s.actions.reset();
  sdk::DependencyDef d;
  d.conflicts = std::vector<std::string>{"other"};
  s.dependencies = d;
  EXPECT_EQ(check_service(s).error().message, "config.service.dependencies.conflicts: not supported");
}

// The "SIG" prefix is optional, but case matters, and an unknown or empty name gives an empty
// optional rather than a number.
TEST(SignalNames, WithAndWithoutPrefix) {
  EXPECT_EQ(signal_number("SIGTERM"), SIGTERM);
  EXPECT_EQ(signal_number("KILL"), SIGKILL);
  EXPECT_EQ(signal_number("SIGHUP"), SIGHUP);
  EXPECT_FALSE(signal_number("sigterm").has_value());
  EXPECT_FALSE(signal_number("").has_value());
}

}  // namespace
