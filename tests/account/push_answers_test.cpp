// The push's connect and gathering against a stand-in server that answers as a script says:
// servers that take the account and refuse it, late and repeated answers, answers from
// servers the connection does not know of, silence, and a connect that gets no answer at all.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "account/account_push.h"
#include "support/stand_in_server.h"
#include "support/test_files.h"
#include "support/test_jwt.h"
#include "support/test_messages.h"

namespace {

using namespace std::chrono_literals;
using Answer = StandInServer::Answer;
using Mode = StandInServer::Mode;

// What the run leaves as it was, as its commit plan tells it.
const std::string left = "nodes.jwt and account.jwt left as they were";
const std::string kept =
    "; " + left + ": the servers that took it hold its revocations, a rerun pushes it again";
const std::string nothing_kept = "error: no server took the account; " + left;
const std::string refusal = "jwt update resulted in error - claim failed V2 signature verification";

struct Gathering {
  std::string what;
  StandInServer::Script script;
  std::size_t servers;  // --push-servers; 0 for the default
  std::vector<std::string> lines;
  std::chrono::milliseconds least, most;  // how long the push may take
};

// A creds file for the push, which the stand-in takes as it is.
class Push : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(creds_path_, creds_text(test_key(user_type, 1), test_key(account_type, 2),
                                       test_key(account_type, 2)));
    ASSERT_EQ(chmod(creds_path_.c_str(), 0600), 0);
    ASSERT_TRUE(creds_.load(creds_path_.c_str(), messages_.log));
  }

  const TempDir temp_;
  const std::string creds_path_ = temp_ / "system.creds";
  Messages messages_;
  CredsFile creds_;
};

void PrintTo(const Gathering& gathering, std::ostream* os) { *os << gathering.what; }

class PushAnswers : public Push, public ::testing::WithParamInterface<Gathering> {};

const std::string took_all = "3 servers took the account: s0, s1, s2 (the connection knew of 3)";

INSTANTIATE_TEST_SUITE_P(
    Scripts, PushAnswers,
    ::testing::Values(
        Gathering{"every server takes it, and the gathering ends with the third",
                  {.mode = Mode::speaks,
                   .known = 3,
                   .answers = {{0ms, StandInServer::took("s0")},
                               {0ms, StandInServer::took("s1")},
                               {0ms, StandInServer::took("s2")}}},
                  3,
                  {took_all},
                  0ms,
                  1000ms},
        Gathering{
            "one server refuses while another takes it",
            {.mode = Mode::speaks,
             .known = 2,
             .answers = {{0ms, StandInServer::took("s0")},
                         {0ms, StandInServer::refused("s1", 500, refusal)}}},
            2,
            {"error: server s1 refused the account: " + refusal + " (code 500)",
             "error: 1 of the 2 servers took the account: s0 (the connection knew of 2)" + kept},
            0ms,
            1000ms},
        Gathering{
            "by default, a refusal right after the one known server took it",
            {.mode = Mode::speaks,
             .known = 1,
             .answers = {{0ms, StandInServer::took("s0")},
                         {0ms, StandInServer::refused("s1", 500, refusal)}}},
            0,
            {"error: server s1 refused the account: " + refusal + " (code 500)",
             "error: 1 of the 2 servers took the account: s0 (the connection knew of 1)" + kept},
            1900ms,
            3000ms},
        Gathering{
            "by default, a server the connection does not know of takes it late",
            {.mode = Mode::speaks,
             .known = 1,
             .answers = {{0ms, StandInServer::took("s0")}, {1500ms, StandInServer::took("s1")}}},
            0,
            {"2 servers took the account: s0, s1 (the connection knew of 1)"},
            1900ms,
            3000ms},
        Gathering{
            "a repeated answer counts once",
            {.mode = Mode::speaks,
             .known = 2,
             .answers = {{0ms, StandInServer::took("s0")}, {0ms, StandInServer::took("s0")}}},
            2,
            {"warning: 1 of the 2 servers the connection knew of did not answer within 2 s",
             "error: 1 of the 2 servers took the account: s0 (the connection knew of 2)" + kept},
            1900ms,
            3000ms},
        Gathering{
            "a server that refuses in a repeated answer refuses",
            {.mode = Mode::speaks,
             .known = 1,
             .answers = {{0ms, StandInServer::took("s0")},
                         {0ms, StandInServer::refused("s0", 500, refusal)}}},
            0,
            {"error: server s0 refused the account: " + refusal + " (code 500)", nothing_kept},
            1900ms,
            3000ms},
        Gathering{
            "an answer after 1 s counts",
            {.mode = Mode::speaks, .known = 1, .answers = {{1000ms, StandInServer::took("s0")}}},
            1,
            {"1 server took the account: s0 (the connection knew of 1)"},
            1000ms,
            1900ms},
        Gathering{"fewer servers take it than asked for",
                  {.mode = Mode::speaks,
                   .known = 2,
                   .answers = {{0ms, StandInServer::took("s0")}, {0ms, StandInServer::took("s1")}}},
                  3,
                  {"error: 2 of the 3 servers took the account: s0, s1 (the connection knew of 2)" +
                   kept},
                  1900ms,
                  3000ms},
        Gathering{"a server that connects and never answers",
                  {.mode = Mode::speaks, .known = 1, .answers = {}},
                  1,
                  {"error: no server answered on $SYS.REQ.CLAIMS.UPDATE: a server takes an "
                   "account's JWT there only with a full resolver",
                   nothing_kept},
                  1900ms,
                  3000ms}),
    [](const ::testing::TestParamInfo<Gathering>& info) {
      std::string name;
      for (const char c : info.param.what) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

TEST_P(PushAnswers, AreGatheredAndTold) {
  const Gathering& c = GetParam();
  const StandInServer server(c.script);
  ASSERT_EQ(server.why(), "");
  const std::string url = server.url();
  const auto start = std::chrono::steady_clock::now();
  const bool pushed =
      push_account({.urls = url.c_str(), .creds = creds_path_.c_str(), .servers = c.servers},
                   creds_, "THE.ACCOUNT.JWT", left, messages_.log);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(pushed, !c.lines.back().starts_with("error: "));
  EXPECT_EQ(messages_.lines(), c.lines);
  EXPECT_EQ(server.request(), "THE.ACCOUNT.JWT");
  EXPECT_GE(took, c.least);
  EXPECT_LE(took, c.most);
}

// A server that accepts the connection and never speaks, and one whose connect's packets are
// dropped: each connect gives up at the bound, 2 s, and the push fails, saying so.
TEST_F(Push, AConnectThatGetsNoAnswerEndsAtItsBound) {
  for (const Mode mode : {Mode::silent, Mode::drops}) {
    SCOPED_TRACE(mode == Mode::silent ? "silent" : "drops");
    Messages messages;
    const StandInServer server({.mode = mode, .known = 1, .answers = {}});
    ASSERT_EQ(server.why(), "");
    const std::string url = server.url();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(push_account({.urls = url.c_str(), .creds = creds_path_.c_str(), .servers = 0},
                              creds_, "THE.ACCOUNT.JWT", left, messages.log));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LE(took, 4000ms);
    const std::vector<std::string> lines = messages.lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("error: connecting to " + url + " as the user of " +
                                     creds_path_ + ": "))
        << lines[0];
    EXPECT_EQ(lines[1], nothing_kept);
    EXPECT_EQ(server.connections(), 0);
  }
}

// A password in a URL is never shown: not in the connect's message, whatever libnats says.
TEST_F(Push, APasswordInAUrlIsNeverShown) {
  const StandInServer server({.mode = Mode::silent, .known = 1, .answers = {}});
  ASSERT_EQ(server.why(), "");
  const std::string port = std::to_string(server.port());
  const std::string urls = "nats://admin:s3cretPW@127.0.0.1:" + port + ",nats://t0ken@127.0.0.1:1";
  EXPECT_FALSE(push_account({.urls = urls.c_str(), .creds = creds_path_.c_str(), .servers = 0},
                            creds_, "THE.ACCOUNT.JWT", left, messages_.log));
  const std::vector<std::string> lines = messages_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("error: connecting to nats://admin:***@127.0.0.1:" + port +
                                   ",nats://***@127.0.0.1:1 as the user of "))
      << lines[0];
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("s3cretPW"), std::string::npos) << line;
    EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
  }
}

TEST(ShownUrls, MaskEachUrlsUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://admin:s3cretPW@host:4222", "nats://admin:***@host:4222"},
      {"nats://t0ken@host:4222", "nats://***@host:4222"},
      {"admin:pw@host:4222", "admin:***@host:4222"},
      {"nats://admin:p@ss/w:rd@host:4222", "nats://admin:***@host:4222"},
      {"nats://a:1@h1:4222,nats://h2:4222, nats://b:2@h3",
       "nats://a:***@h1:4222,nats://h2:4222, "
       "nats://b:***@h3"},
      {"nats://u:\x1b[31m@h", "nats://u:***@h"},
      {"nats://h\n:1", "nats://h\\n:1"},
  };
  for (const auto& [urls, shown] : cases) EXPECT_EQ(shown_urls(urls), shown) << urls;
}

}  // namespace
