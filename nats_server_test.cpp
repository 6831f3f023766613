// Loads the entries that node-users writes into a real nats-server and shows, by messages that
// do or do not arrive, that the server enforces what they say and nothing more.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// User NKeys made for this test, each with its seed: an Ed25519 key pair from 32 random bytes,
// encoded as NATS does (a prefix byte, the key, its CRC-16/XMODEM, in base32 without padding).
// A key that does not match its seed cannot log in, which the allowed cases would show.
struct Key {
  const char* name;
  const char* public_key;
  const char* seed;
};
const Key edge1{"edge1", "UBV3OMCW2CJ3ODYTBUK45SJVV67EE5B4YTFRVBRCFCJKO4XHX32RYZ5J",
                "SUAKY2MN7FYMYSBGY776KOECQE76MXG42P7XXU5AJANEFCMGUH47TFA2UI"};
const Key edge2{"edge2", "UAZNN2PJ5IOMRJVPU4Q6CHKGF5AVYKVAC3OIRHCRRA7QYK5WPWDHDRG4",
                "SUAL47BCGYMFWRAO4O5IQL4CSS5EQVNWF3Y5KIHM6ALB3ZYGPQPWZOS4J4"};
// Allowed everything by the test's own entry: it watches what the nodes send and sends to them.
const Key observer{"observer", "UABLA35THLDUOYQTH6WWHJPBGTCNYIFN5PTX3HMJSHF32DIMSLLWXK4H",
                   "SUAP3HR6CDDHCG46P3KZ4VV7FUSYUJVXKICUTBUCBYO6MWHHLT5OHSDIQI"};
// The keys of the hostile lines, and one that is in no line at all.
const Key smuggler{"smuggler", "UCG7HSOQ4EFYE3YSNWCCZKE4GWS4K6NHKGO5L2NQQGRYAJMA46PSPLFI",
                   "SUAKUN3KUMEIZCE646QOX2ZQARVY42F6RAUZMEMKPCV62SNDXFT32VEDKI"};
const Key star{"star", "UAUCIR3AFK3FJR36K3NMXF3SSF4EPTHFSYL6V4DYIYANHZTSZYQGLJSP",
               "SUAAFK6OOIRI4TJ6XHJZT27YUGFYGSWIZV4V3NASVVQ6MVLGCRZ2BD6NXM"};
const Key quote{"quote", "UDJXCBWQ3GLSNBDNZM3WQP5DQU4ROTANZSF7PNZA4HX4VEUCHAH7JGZM",
                "SUAPUXLRPORYHOA4QYUGR755CMAI67IGO6AGDOQW7TRNMUHCW5ITYS5KNY"};
const Key unknown{"unknown", "UBIDUS5L5VWUFGSFSJABILEZ6SGCPB7DVTHLGVNIQIWJX646GMRECHJB",
                  "SUAAYKHVZWSGZRSLG7RYLCMJ3HGQ374UAOTAHN4TQOX64EU4EFBQ6KVQJQ"};

std::string node_list() {
  const std::string smuggled =
      std::string("nkey-user=") + smuggler.public_key +
      "\r}\r{ user: admin; password: secret }\r{ nkey: " + unknown.public_key;
  return std::string("address,name,user key\r\n") +                  // line 1
         "10.1.0.11,edge1,nkey-user=" + edge1.public_key + "\r\n" +  // line 2
         "10.1.0.66,edge1x," + smuggled + "\r\n" +                   // line 3
         "10.1.0.12,edge2,nkey-user=" + edge2.public_key + "\r\n" +  // line 4
         "10.1.0.67,*,nkey-user=" + star.public_key + "\r\n" +       // line 5
         "10.1.0.68,ed\"ge,nkey-user=" + quote.public_key + "\r\n";  // line 6
}

std::string find_nats_server() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/local/sbin:/sbin";
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const fs::path candidate = fs::path(path.substr(begin, end - begin)) / "nats-server";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return {};
}

int free_loopback_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(s);
  return port;
}

// A client connection; `status` says why it is not there.
class Client {
 public:
  Client(int port, const fs::path& seed_file, const Key* key, const char* user = nullptr,
         const char* password = nullptr) {
    natsOptions* options = nullptr;
    status_ = natsOptions_Create(&options);
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    if (status_ == NATS_OK) status_ = natsOptions_SetURL(options, url.c_str());
    if (status_ == NATS_OK) status_ = natsOptions_SetTimeout(options, 5000);
    if (status_ == NATS_OK) status_ = natsOptions_SetAllowReconnect(options, false);
    // Permission violations come back as asynchronous errors; the messages tell the story.
    if (status_ == NATS_OK) {
      status_ = natsOptions_SetErrorHandler(
          options, [](natsConnection*, natsSubscription*, natsStatus, void*) {}, nullptr);
    }
    if (status_ == NATS_OK && key != nullptr) {
      status_ = natsOptions_SetNKeyFromSeed(options, key->public_key, seed_file.c_str());
    }
    if (status_ == NATS_OK && user != nullptr) {
      status_ = natsOptions_SetUserInfo(options, user, password);
    }
    if (status_ == NATS_OK) status_ = natsConnection_Connect(&connection_, options);
    if (status_ != NATS_OK) error_ = nats_GetLastError(nullptr);
    natsOptions_Destroy(options);
  }
  ~Client() {
    for (natsSubscription* sub : subscriptions_) natsSubscription_Destroy(sub);
    natsConnection_Destroy(connection_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  natsStatus status() const { return status_; }
  std::string error() const { return error_ ? error_ : natsStatus_GetText(status_); }

  // Subscribes and makes sure that the server has seen it; null if the client could not.
  natsSubscription* subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, connection_, subject.c_str()) != NATS_OK) return nullptr;
    subscriptions_.push_back(sub);
    return natsConnection_FlushTimeout(connection_, 5000) == NATS_OK ? sub : nullptr;
  }

  bool publish(const std::string& subject, const std::string& payload) {
    return natsConnection_PublishString(connection_, subject.c_str(), payload.c_str()) == NATS_OK;
  }

  bool flush() { return natsConnection_FlushTimeout(connection_, 5000) == NATS_OK; }

 private:
  natsStatus status_ = NATS_OK;
  const char* error_ = nullptr;
  natsConnection* connection_ = nullptr;
  std::vector<natsSubscription*> subscriptions_;
};

// The subject of the next message on `sub`, or "" if none comes within `wait`.
std::string next_subject(natsSubscription* sub, std::chrono::milliseconds wait = 5s) {
  natsMsg* message = nullptr;
  if (natsSubscription_NextMsg(&message, sub, wait.count()) != NATS_OK) return "";
  std::string subject = natsMsg_GetSubject(message);
  natsMsg_Destroy(message);
  return subject;
}

// A subject every node may use: sent after a probe on the same connection, it arrives after the
// probe would have, so a probe that was not delivered is known to be dropped without a wait.
const std::string marker = "central.marker";

class NatsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/node-users-nats-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const Key* key : {&edge1, &edge2, &observer, &smuggler, &star, &quote, &unknown}) {
      std::ofstream(seed_file(*key)) << key->seed << "\n";
    }

    conversion_ = run_program(NODE_USERS_PATH, node_list());

    const std::string server = find_nats_server();
    ASSERT_FALSE(server.empty())
        << "nats-server is not installed: install the Debian package nats-server";
    // A port found free can be taken by another program before the server binds it; the server
    // then fails, and another port is tried.
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
      port_ = free_loopback_port();
      ASSERT_GT(port_, 0);
      start_server(server);
      if (HasFatalFailure()) return;
      listening = wait_until_listening();
    }
    ASSERT_TRUE(listening) << "nats-server did not start; its log:\n" << server_log();
  }

  void start_server(const std::string& server) {
    const fs::path config = dir_ / "server.conf";
    std::ofstream(config) << "listen: 127.0.0.1:" << port_ << "\n"
                          << "authorization {\n  users = [\n"
                          << conversion_.out << "\n    { nkey: " << observer.public_key
                          << " }\n  ]\n}\n";

    ChildOptions check;
    check.args = {"-t", "-c", config};
    const Outcome checked = run_program(server, "", check);
    ASSERT_EQ(checked.exit_status, 0) << checked.out << checked.err;

    server_.reset();
    if (log_ >= 0) close(log_);
    log_ = open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_, 0);
    ChildOptions serve;
    serve.args = {"-c", config};
    serve.stdout_fd = serve.stderr_fd = log_;
    server_ = std::make_unique<Child>(server, serve);
  }

  // Whether the server started last says that it listens on port_ and is ready: then it, and
  // no other program, holds the port. False if it fails or takes longer than 10 s.
  bool wait_until_listening() const {
    const std::string listening =
        "Listening for client connections on 127.0.0.1:" + std::to_string(port_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = server_log();
      if (log.find(listening) != std::string::npos &&
          log.find("Server is ready") != std::string::npos) {
        return true;
      }
      if (log.find("[FTL]") != std::string::npos) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string server_log() const {
    std::ifstream log(dir_ / "server.log");
    return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  }

  void TearDown() override {
    if (server_) {
      // SIGINT is nats-server's clean stop, with status 0.
      const Outcome stopped = server_->stop(SIGINT, 10s);
      EXPECT_EQ(stopped.exit_status, 0) << "signal " << stopped.signal;
    }
    if (log_ >= 0) close(log_);
    nats_CloseAndWait(5000);
    fs::remove_all(dir_);
  }

  fs::path seed_file(const Key& key) const { return dir_ / (std::string(key.name) + ".seed"); }

  // The C client (3.4.1) and nats-server (2.9.10) together turn down about one NKey login in
  // 300 with the right key and seed: the server logs "authentication error" for that key, which
  // logs in at the next try. So a login gets this many tries: one that must succeed needs one
  // of them to, and one that must fail must fail every time.
  static constexpr int login_tries = 3;

  // Logs in as `key`; the last try's client if none succeeded.
  std::unique_ptr<Client> client(const Key& key) {
    std::unique_ptr<Client> logged_in;
    for (int attempt = 0; attempt < login_tries; ++attempt) {
      logged_in = std::make_unique<Client>(port_, seed_file(key), &key);
      if (logged_in->status() == NATS_OK) break;
    }
    return logged_in;
  }

  fs::path dir_;
  Outcome conversion_;
  int port_ = -1;
  int log_ = -1;
  std::unique_ptr<Child> server_;
};

TEST_F(NatsServer, HostileLinesAreReported) {
  const std::string errors[] = {
      "error: line 1: no \"nkey-user=\" in field 3\n",
      "error: line 3: key holds a byte other than an ASCII letter or digit\n",
      "error: line 5: name holds '\"', '\\', '*', '>' or a control byte\n",
      "error: line 6: name holds '\"', '\\', '*', '>' or a control byte\n",
  };
  std::size_t at = 0;
  for (const std::string& error : errors) {
    const std::size_t found = conversion_.err.find(error, at);
    EXPECT_NE(found, std::string::npos) << error;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(std::count(conversion_.err.begin(), conversion_.err.end(), '\n'), 4);
  EXPECT_EQ(conversion_.exit_status, 1);
  EXPECT_EQ(std::count(conversion_.out.begin(), conversion_.out.end(), '{'), 2 * 4);
}

struct Probe {
  const Key* node;
  std::string subject;  // subscribed to, or published on
  std::string sent_on;  // for a subscription: a subject it matches
  bool allowed;
};

std::vector<Probe> probes(const Key& node, const Key& other) {
  const std::string own = node.name, others = other.name;
  return {
      {&node, "central.a", "central.a", true},
      {&node, "central.a.b", "central.a.b", true},
      {&node, "errorCentral.a", "errorCentral.a", true},
      {&node, own + ".status", own + ".status", true},
      {&node, own + ".>", own + ".x.y", true},
      {&node, "central", "central", false},
      {&node, own, own, false},
      {&node, others + ".status", others + ".status", false},
      {&node, others + ".>", others + ".x", false},
      {&node, "secret.stuff", "secret.stuff", false},
      {&node, own + "x.status", own + "x.status", false},
      {&node, "*.status", own + ".status", false},
      {&node, ">", "other.x", false},
  };
}

TEST_F(NatsServer, NodesPublishOnlyOnTheirSubjects) {
  auto watcher = client(observer);
  ASSERT_EQ(watcher->status(), NATS_OK) << watcher->error();
  for (const auto& [node, other] : {std::pair{&edge1, &edge2}, std::pair{&edge2, &edge1}}) {
    auto sender = client(*node);
    ASSERT_EQ(sender->status(), NATS_OK) << node->name << ": " << sender->error();
    natsSubscription* markers = watcher->subscribe(marker);
    ASSERT_NE(markers, nullptr);
    for (const Probe& probe : probes(*node, *other)) {
      if (probe.subject.find_first_of("*>") != std::string::npos) continue;  // not a subject
      SCOPED_TRACE(std::string(node->name) + " publishes on " + probe.subject);
      natsSubscription* watched = watcher->subscribe(probe.subject);
      ASSERT_NE(watched, nullptr);
      ASSERT_TRUE(sender->publish(probe.subject, "probe"));
      ASSERT_TRUE(sender->publish(marker, "marker"));
      ASSERT_TRUE(sender->flush());
      EXPECT_EQ(next_subject(markers), marker);
      EXPECT_EQ(next_subject(watched, probe.allowed ? 5s : 0s), probe.allowed ? probe.subject : "");
      natsSubscription_Unsubscribe(watched);
    }
  }
}

TEST_F(NatsServer, NodesSubscribeOnlyToTheirSubjects) {
  auto sender = client(observer);
  ASSERT_EQ(sender->status(), NATS_OK) << sender->error();
  for (const auto& [node, other] : {std::pair{&edge1, &edge2}, std::pair{&edge2, &edge1}}) {
    for (const Probe& probe : probes(*node, *other)) {
      SCOPED_TRACE(std::string(node->name) + " subscribes to " + probe.subject);
      auto receiver = client(*node);
      ASSERT_EQ(receiver->status(), NATS_OK) << receiver->error();
      natsSubscription* probed = receiver->subscribe(probe.subject);
      natsSubscription* markers = receiver->subscribe(marker);
      ASSERT_NE(probed, nullptr);
      ASSERT_NE(markers, nullptr);
      ASSERT_TRUE(sender->publish(probe.sent_on, "probe"));
      ASSERT_TRUE(sender->publish(marker, "marker"));
      ASSERT_TRUE(sender->flush());
      EXPECT_EQ(next_subject(markers), marker);
      EXPECT_EQ(next_subject(probed, probe.allowed ? 5s : 0s), probe.allowed ? probe.sent_on : "");
    }
  }
}

TEST_F(NatsServer, NoRejectedLineAddedAUser) {
  auto watcher = client(observer);
  EXPECT_EQ(watcher->status(), NATS_OK) << "the server takes logins: " << watcher->error();
  for (int attempt = 0; attempt < login_tries; ++attempt) {
    Client admin(port_, {}, nullptr, "admin", "secret");
    EXPECT_NE(admin.status(), NATS_OK) << "admin/secret logged in";
    EXPECT_NE(admin.error().find("Authorization Violation"), std::string::npos) << admin.error();
    for (const Key* key : {&smuggler, &star, &quote, &unknown}) {
      Client intruder(port_, seed_file(*key), key);
      EXPECT_NE(intruder.status(), NATS_OK) << key->name << " logged in";
      EXPECT_NE(intruder.error().find("Authorization Violation"), std::string::npos)
          << key->name << ": " << intruder.error();
    }
  }
}

}  // namespace
