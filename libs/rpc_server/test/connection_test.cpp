/*
 * Tests the Connection machine against scripted peers, with no sockets and no real time. Most
 * cases build a list of peer events, let play() replay it against the sample method table, and
 * check the bytes written and the actions asked for. The budget test also drives one Connection by
 * hand, because it has to stay half finished while others are played.
 */
#include "quon/rpc_server/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <quon/rpc_server/replay.hpp>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quon::rpc_server {
namespace {

using Action = Connection::Action;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Parameter and id are the same number, so a reply shows which request it belongs to.
std::string echo(int id) {
  return R"({"jsonrpc":"2.0","method":"echo","params":[)" + std::to_string(id) + R"(],"id":)" +
         std::to_string(id) + "}";
}

// `extra_headers` is pasted in as it stands, so each header in it must end with its own CRLF.
std::string post(std::string_view body, std::string_view extra_headers = "") {
  std::string req = "POST /rpc HTTP/1.1\r\nhost: localhost\r\n";
  req += extra_headers;
  req += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

Transcript play(std::vector<PeerEvent> events, PeerReads reads = {}, ConnectionOptions options = {}) {
  const MethodTable table = test::sample_table();
  auto t = test::run(replay(table, std::move(options), std::move(events), reads));
  // If the run gives no result, an empty Transcript makes the checks for expected bytes fail
  // instead of dereferencing nothing.
  return t ? *t : Transcript{};
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would count too.
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Three pipelined requests exercising 100-continue, a chunked body and a closing request.
std::string pipelined() {
  const std::string b2 = echo(2);
  // Only the last of the three asks for the connection to close, so the first two replies must
  // leave it open.
  return post(echo(1), "expect: 100-continue\r\n") +
         "POST /rpc HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n" + "5\r\n" + b2.substr(0, 5) + "\r\n" +
         [&] {
           // Chunk sizes are hexadecimal: the body has 53 bytes, 5 went into the first chunk, and
           // the remaining 48 are announced as 30.
           std::ostringstream os;
           os << std::hex << b2.size() - 5;
           return os.str();
         }() +
         "\r\n" + b2.substr(5) + "\r\n0\r\n\r\n" + post(echo(3), "connection: close\r\n");
}

TEST(Connection, ServesTheSameBytesHoweverTheInputIsSplitAndTheOutputTaken) {
  const std::string input = pipelined();
  // The run with the input in one piece is the reference; its content is checked first, since the
  // split runs are only compared with it.
  const Transcript whole = play({PeerEvent::send(input)});
  ASSERT_TRUE(whole.closed);
  EXPECT_THAT(whole.written, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  for (int id : {1, 2, 3}) {
    EXPECT_THAT(whole.written, HasSubstr(R"("result":[)" + std::to_string(id) + "],"));
  }
  EXPECT_THAT(whole.written, EndsWith(R"({"jsonrpc":"2.0","result":[3],"id":3})"));

  struct Case {
    const char* name;
    bool pause_between;
    PeerReads reads;
  };
  // The pauses make the machine wait between bytes instead of finding the next one ready. In the
  // last case each one-byte write is also refused once before it succeeds.
  for (const Case& c : {Case{"every byte", false, {}}, Case{"every byte, waiting in between", true, {}},
                        Case{"every byte, replies taken one byte at a time", true, {1, true}}}) {
    SCOPED_TRACE(c.name);
    std::vector<PeerEvent> events;
    for (char ch : input) {
      events.push_back(PeerEvent::send(std::string(1, ch)));
      if (c.pause_between) events.push_back(PeerEvent::pause());
    }
    const Transcript split = play(std::move(events), c.reads);
    EXPECT_TRUE(split.closed);
    EXPECT_EQ(split.written, whole.written);
  }
}

TEST(Connection, TimeOutsCloseAndAnswer408OnlyWhenARequestHasBegun) {
  struct Case {
    const char* name;
    std::vector<PeerEvent> events;
    std::string written;  // "" = nothing at all
    std::string contains;
  };
  const std::string req = post(echo(1));
  // The "?" only says that some output is expected, and `contains` says which. Dropping the last 3
  // bytes of the request leaves a whole head with an incomplete body. In the last case a second
  // request follows the time-out and must stay unanswered.
  const std::vector<Case> cases = {
      {"idle connection", {PeerEvent::timeout()}, "", ""},
      {"half a head",
       {PeerEvent::send(req.substr(0, 10)), PeerEvent::timeout()},
       "?",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"head without its body",
       {PeerEvent::send(req.substr(0, req.size() - 3)), PeerEvent::timeout()},
       "?",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"kept alive after a reply",
       {PeerEvent::send(req), PeerEvent::timeout(), PeerEvent::send(req)},
       "?",
       R"("result":[1])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transcript t = play(c.events);
    EXPECT_TRUE(t.closed);
    EXPECT_THAT(t.actions, Contains(Action::arm_timeout)) << "the deadline is armed before any wait";
    if (c.written.empty()) {
      EXPECT_EQ(t.written, "");
    } else {
      EXPECT_THAT(t.written, HasSubstr(c.contains));
      EXPECT_EQ(count(t.written, "HTTP/1.1 "), 1u) << "nothing is read after the time-out";
    }
  }
  // A reader too slow for the reply: the write deadline closes the connection.
  const Transcript slow = play({PeerEvent::send(req), PeerEvent::pause(), PeerEvent::timeout()}, {4, true});
  // The first write is refused, the pause lets 4 bytes through, and the time-out meets the next
  // refusal, so just "HTTP" has gone out.
  EXPECT_TRUE(slow.closed);
  EXPECT_EQ(slow.written, "HTTP");
}

TEST(Connection, StopCutsOnlyConnectionsWithNothingOfARequest) {
  const std::string req = post(echo(1));
  {
    SCOPED_TRACE("idle: closed at once, without a reply");
    // The request stands behind the stop in the script, so nothing of it has arrived when the stop
    // takes effect.
    const Transcript t = play({PeerEvent::stop(), PeerEvent::send(req)});
    EXPECT_TRUE(t.closed);
    EXPECT_EQ(t.written, "");
  }
  {
    SCOPED_TRACE("part of a request: finished and answered, then closed");
    // The first 20 bytes make the connection busy, so the stop lets this request finish. The
    // complete request after it must get no reply.
    const Transcript t = play({PeerEvent::send(req.substr(0, 20)), PeerEvent::stop(),
                               PeerEvent::send(req.substr(20)), PeerEvent::send(req)});
    EXPECT_TRUE(t.closed);
    EXPECT_THAT(t.written, HasSubstr(R"("result":[1])"));
    EXPECT_THAT(t.written, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(count(t.written, "HTTP/1.1 "), 1u);
  }
  {
    SCOPED_TRACE("a request sent before the stop, still unread: answered, then closed");
    // The reply to the first waits for the reader; the stop comes meanwhile.
    const Transcript t = play({PeerEvent::send(req + req), PeerEvent::stop()}, {1 << 20, true});
    // Both requests come in one send, and the slow reader makes the first reply wait, which is
    // where the stop is met. The second was therefore sent before the stop and is still owed an
    // answer.
    EXPECT_TRUE(t.closed);
    EXPECT_EQ(count(t.written, R"("result":[1])"), 2u);
    EXPECT_EQ(count(t.written, "Connection: close\r\n"), 1u) << "the first reply was made before the stop";
  }
}

TEST(Connection, DropsWhatFollowsAnErrorReplySoThePeerCanReadIt) {
  Limits small;
  small.body_limit = 100;
  ConnectionOptions options;
  options.limits = small;
  // The head takes 61 bytes (20 for the request line, 17 for host, 24 for the length and blank
  // line), so the first piece of 60 stops one byte short of its end.
  const std::string big = post(std::string(1000, ' '));
  const Transcript t =
      play({PeerEvent::send(big.substr(0, 60)), PeerEvent::pause(), PeerEvent::send(big.substr(60)),
            PeerEvent::send(std::string(5000, 'x')), PeerEvent::close()},
           {}, options);
  EXPECT_TRUE(t.closed);
  EXPECT_THAT(t.written, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_EQ(count(t.written, "HTTP/1.1 "), 1u);
  // Ending only the sending side lets the machine go on reading and dropping input; closing with
  // input unread could reset the connection before the peer has read the reply.
  EXPECT_THAT(t.actions, Contains(Action::shutdown_send));
  // Dropping is bounded: a peer that keeps sending is closed once the bound is passed.
  std::vector<PeerEvent> flood = {PeerEvent::send("BLAH\r\n\r\n")};
  // This is 40 times 64 KiB, or 2.5 MiB, with no close event. If dropping had no bound, the script
  // would run out in a read wait and `closed` would stay false.
  for (int i = 0; i < 40; ++i) flood.push_back(PeerEvent::send(std::string(64 * 1024, 'x')));
  const Transcript bounded = play(std::move(flood), {}, options);
  EXPECT_TRUE(bounded.closed);
  EXPECT_THAT(bounded.written, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
}

TEST(Connection, AsksForTheBodyOnlyAfterTheHeadAndOnlyWhenAsked) {
  const std::string body = echo(5);
  const std::string head =
      "POST /rpc HTTP/1.1\r\nExpect: 100-continue\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  // The pause parts head and body, so the machine has to send its 100 Continue before any of the
  // body is there.
  const Transcript t = play({PeerEvent::send(head), PeerEvent::pause(), PeerEvent::send(body)});
  EXPECT_THAT(t.written, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  const auto cont = std::find(t.actions.begin(), t.actions.end(), Action::send_continue);
  ASSERT_NE(cont, t.actions.end());
  // The search starts at the send_continue action, so a wait from before it cannot satisfy the
  // check.
  EXPECT_THAT(std::vector<Action>(cont, t.actions.end()), Contains(Action::wait_readable))
      << "the body is waited for after 100 Continue";
  const Transcript plain = play({PeerEvent::send(post(body))});
  EXPECT_THAT(plain.written, Not(HasSubstr("100 Continue")));
}

TEST(Connection, BodiesPastTheSharedBudgetAre503WithRetryAfter) {
  // With 900 bytes held, 40 are left: too few for the 53-byte body, the 128-byte chunk or the
  // announced 200 bytes below. Once the 900 are given back, the same 53-byte body fits.
  BodyBudget budget(940);
  ConnectionOptions options;
  options.budget = &budget;
  const std::string body = echo(7);  // about 50 bytes
  {
    // A connection that has announced 900 bytes holds them while it waits for the rest.
    Connection stalled(options, {});
    // Driven by hand because replay() owns its Connection and would release the held bytes on
    // returning.
    ASSERT_EQ(stalled.start(), Action::read);
    const std::string head = "POST /rpc HTTP/1.1\r\ncontent-length: 900\r\n\r\n";
    auto buf = stalled.read_buffer();
    std::memcpy(buf.data(), head.data(), head.size());
    EXPECT_EQ(stalled.received(head.size()), Action::read);
    // The announced length is charged in full although no byte of the body has come yet.
    EXPECT_EQ(budget.in_use(), 900u);

    // The chunked request gives no total length in its head, so its refusal has to come from the
    // chunk itself; 80 is hexadecimal for 128 bytes.
    for (const std::string& request :
         {post(body), "POST /rpc HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n" + std::string("80\r\n") +
                          std::string(128, ' ') + "\r\n0\r\n\r\n"}) {
      SCOPED_TRACE(request.substr(0, 60));
      const Transcript refused = play({PeerEvent::send(request)}, {}, options);
      EXPECT_THAT(refused.written, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
      EXPECT_THAT(refused.written, HasSubstr("Retry-After: 1\r\n"));
      EXPECT_EQ(budget.in_use(), 900u) << "a refused request holds nothing";
    }
    const std::string expect_head =
        "POST /rpc HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 200\r\n\r\n";
    // Checking the start of the output also rules out a 100 Continue ahead of the refusal.
    EXPECT_THAT(play({PeerEvent::send(expect_head)}, {}, options).written, StartsWith("HTTP/1.1 503 "))
        << "refused before the client is asked for the body";
  }
  // `stalled` was destroyed at the end of the block above, with its request still incomplete.
  EXPECT_EQ(budget.in_use(), 0u) << "a connection gives back what it held when it goes";
  const Transcript served = play({PeerEvent::send(post(body))}, {}, options);
  EXPECT_THAT(served.written, HasSubstr(R"("result":[7])"));
  // A request that was served must return its share as well, or the budget would shrink with each
  // one.
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace quon::rpc_server
