/*
 * Tests the reading of a creds file: texts are written to a temporary file, loaded through
 * CredsFile, and judged by the returned bool and by what reached the log. One test makes a file
 * with write_creds and uses the loaded key to sign, while the others check refusals by layout, by
 * permission bits and by kind of file. Refusals are compared by message as well as by result, so a
 * file refused for the wrong reason fails too. The log goes to a file in memory that each test
 * reads back after the load.
 */
#include "account/creds_file.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jwts/jwt_writer.h"
#include "lines/encodings.h"
#include "lines/nkey.h"
#include "support/test_files.h"
#include "support/test_jwt.h"
#include "support/test_keys.h"

namespace {

// What a Logger wrote, read back from a file in memory.
class Messages {
 public:
  Messages() : fd_(memfd_create("messages", MFD_CLOEXEC)), log(fd_) {}
  ~Messages() { close(fd_); }
  std::string text() const {
    // Seeking to the end gives the length and leaves the offset where the next log line belongs.
    // pread then reads from offset 0 without moving it, so text() can be called between loads.
    std::string text(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    if (pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return {};
    return text;
  }

 private:
  // Must stay declared above log: members are initialised in declaration order, and log is built
  // from this descriptor.
  int fd_;

 public:
  const Logger log;
};

// A user's JWT for `user`, signed by `account`: the reader looks only at its layout and sub.
std::string user_jwt(const std::string& user, const TestKey& account) {
  return sign_jwt({{"jti", "X"},
                   {"iat", 1700000000},
                   {"iss", account.public_key},
                   {"sub", user},
                   {"name", "updates"},
                   {"nats", {{"type", "user"}, {"version", 2}}}},
                  account);
}

const TestKey account = test_key(account_type, 700);
const TestKey user = test_key(user_type, 701);
const TestKey other_user = test_key(user_type, 702);

// Neither argument is checked, so a case can put a broken JWT or seed between otherwise correct
// marker lines.
std::string creds(const std::string& jwt, const std::string& seed) {
  return std::string(creds_head) + jwt + std::string(creds_middle) + seed + std::string(creds_tail);
}
// Built from the keys above when the program starts, so it has to stay below them: within one
// source file such constants are initialised from top to bottom.
const std::string good = creds(user_jwt(user.public_key, account), user.seed);

// GoogleTest builds a new fixture for each test, so no file or message carries over from one test
// to the next. path_ is made from temp_ and must stay declared after it.
class CredsFileTest : public ::testing::Test {
 protected:
  // Writes `text` with `mode` and reads it; what the reader said.
  bool load(const std::string& text, mode_t mode = 0600) {
    write_file(path_, text);
    // The mode is set by chmod because the umask does not alter it, as it would a mode given at
    // creation. EXPECT is used since ASSERT cannot return from a function that gives a bool.
    EXPECT_EQ(chmod(path_.c_str(), mode), 0);
    return creds_.load(path_.c_str(), messages_.log);
  }
  std::string said() const { return messages_.text(); }

  const TempDir temp_;
  const std::string path_ = temp_ / "system.creds";
  Messages messages_;
  CredsFile creds_;
};

// The layout write_creds writes is read: the JWT, the user's key, and a signature by the seed.
TEST_F(CredsFileTest, ReadsWhatWriteCredsWrites) {
  // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure, so
  // both 0 and 1 are accepted.
  ASSERT_EQ(sodium_init() >= 0, true);
  NewKey made;
  ASSERT_TRUE(made.make(user_prefix));
  const std::string jwt = user_jwt(made.public_key(), account);
  SecretText written;
  ASSERT_TRUE(write_creds(jwt, made, written));
  ASSERT_TRUE(load(std::string(written.text()))) << said();
  EXPECT_EQ(said(), "");
  EXPECT_EQ(creds_.jwt(), jwt);
  EXPECT_EQ(creds_.user(), made.public_key());
  EXPECT_EQ(creds_.name(), path_);
  unsigned char signature[crypto_sign_BYTES];
  creds_.sign("nonce", signature);
  PublicKey key;
  ASSERT_TRUE(read_public_nkey(made.public_key(), user_prefix, key));
  // The signature is checked against the public key decoded from the nkey text, not against
  // anything CredsFile holds. The length 5 is "nonce" without its terminating zero, which must
  // match what sign() covered.
  EXPECT_EQ(crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>("nonce"),
                                        5, key.data()),
            0);
}

// Anything but that layout is refused, with what is wrong.
TEST_F(CredsFileTest, RefusesAnyOtherLayout) {
  const std::string jwt = user_jwt(user.public_key, account);
  const std::string short_layout = "-----BEGIN NATS USER JWT-----\n" + jwt +
                                   "\n------END NATS USER JWT------\n\n"
                                   "-----BEGIN USER NKEY SEED-----\n" +
                                   user.seed + "\n------END USER NKEY SEED------\n";
  std::string crlf;
  // The first line then ends in "\r\n", so the fault expected is already the one about the head.
  for (const char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    const char* what;
    std::string text;
    std::string fault;
  };
  const std::string no_head = "it does not start with the line -----BEGIN NATS USER JWT-----";
  const std::string not_jwt = "its JWT is not three parts of base64url joined by '.'";
  const std::string no_middle =
      "its JWT is not followed by the lines NATS writes between it and the seed";
  const std::string bad_seed = "its seed is not a user's seed with a valid checksum";
  const std::string no_tail =
      "its seed is not followed by the lines NATS writes after it, and nothing more";
  // Each text is meant to fail at one step, with the parts before it intact. Cutting at the last
  // '.' turns h.p.s into h.p, which is two parts. The claims "{" pass as base64url but do not
  // parse, and are reported as a JWT for another user. The last text also has bytes after its
  // tail, yet the length is the fault expected.
  const std::vector<Case> cases = {
      {"empty", "", no_head},
      {"a seed alone", user.seed + "\n", no_head},
      {"a blank line first", "\n" + good, no_head},
      {"line ends CR LF", crlf, no_head},
      {"two parts", creds(jwt.substr(0, jwt.rfind('.')), user.seed), not_jwt},
      {"four parts", creds(jwt + ".x", user.seed), not_jwt},
      {"an empty part",
       creds(jwt.substr(0, jwt.find('.') + 1) + jwt.substr(jwt.find('.')), user.seed), not_jwt},
      {"a byte past base64url", creds(with_char(jwt, 5, '+'), user.seed), not_jwt},
      {"the notice left out", short_layout, no_middle},
      {"a broken seed", creds(jwt, broken_checksum(user.seed)), bad_seed},
      {"an account's seed", creds(jwt, account.seed), bad_seed},
      {"a public key for the seed", creds(jwt, user.public_key), bad_seed},
      {"no tail", good.substr(0, good.size() - creds_tail.size()), no_tail},
      {"a byte after it", good + "\n", no_tail},
      {"the seed cut short", creds(jwt, user.seed.substr(1)), bad_seed},
      {"another user's JWT", creds(user_jwt(other_user.public_key, account), user.seed),
       "its JWT is not for its seed's user"},
      {"claims that are no JSON",
       creds(base64url("{}") + "." + base64url("{") + ".c2ln", user.seed),
       "its JWT is not for its seed's user"},
      {"longer than the room", good + std::string(16384, '*'), "it is longer than 16383 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Messages messages;
    write_file(path_, c.text);
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    EXPECT_FALSE(creds_.load(path_.c_str(), messages.log));
    const std::string said = messages.text();
    EXPECT_TRUE(said.ends_with(" error: " + path_ +
                               " is not a creds file as NATS writes one: " + c.fault + "\n"))
        << said;
    // Looks for 20 characters of the seed after the two that open it, since those two only tell
    // its type and are alike for all users' seeds.
    EXPECT_EQ(said.find(user.seed.substr(2, 20)), std::string::npos) << "the seed was shown";
  }
}

// The file holds a secret: its group and others may neither read nor write it, and it must be
// a regular file, which a FIFO is not (it is refused, not waited on).
TEST_F(CredsFileTest, RefusesAFileOthersMayReachOrNoRegularFile) {
  const std::string open_to =
      " may be read or written by its group or others, and holds a "
      "secret: make it its owner's alone (chmod 600 " +
      path_ + ")\n";
  // The first four modes each add a single bit to 0600, so a check that missed one of them would
  // show. The trace prints the mode in decimal: 0640 appears as 416.
  for (const mode_t mode : {0640, 0620, 0604, 0602, 0660}) {
    SCOPED_TRACE(mode);
    Messages messages;
    write_file(path_, good);
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    EXPECT_FALSE(creds_.load(path_.c_str(), messages.log));
    EXPECT_TRUE(messages.text().ends_with(" error: " + path_ + open_to)) << messages.text();
  }
  EXPECT_TRUE(load(good, 0400)) << said();

  const std::string fifo = temp_ / "fifo.creds";
  // Mode 0600 rules out the permission fault. Nothing opens the write end, so a plain blocking
  // open for reading would hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, temp_.path()}) {
    Messages messages;
    EXPECT_FALSE(creds_.load(path.c_str(), messages.log));
    EXPECT_TRUE(messages.text().ends_with(" error: " + path +
                                          " is not a regular file: a creds file is kept in one\n"))
        << messages.text();
  }
  Messages messages;
  EXPECT_FALSE(creds_.load((temp_ / "none").c_str(), messages.log));
  EXPECT_TRUE(messages.text().ends_with(" error: opening " + temp_ / "none" +
                                        ": No such file or directory\n"))
      << messages.text();
}

}  // namespace
