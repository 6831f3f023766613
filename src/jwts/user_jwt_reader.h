#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jwts/account_jwt.h"
#include "jwts/old_jwts.h"
#include "jwts/user_jwt.h"
#include "lines/node_line.h"
#include "replace/change_report.h"

// Reads the lines of an old output of UserJwts back: a name, a tab and a JWT whose claims name
// the node's key as their sub, laid out as UserJwts lays them out.
class UserJwts::OldReader {
 public:
  // An old JWT that `account` revokes is told as revoked. With `old` and `kept_by`, as the run
  // left them, a line that the run kept is known for its entry's without its claims read.
  explicit OldReader(const AccountJwt& account, const OldJwts* old = nullptr,
                     const std::uint32_t* kept_by = nullptr);
  // Before the first kind_of(): the old output is read from `fd`. Only if that is the file of the
  // old lines, unchanged since, does it tell kept lines.
  void reads(int fd);
  OldLine kind_of(std::string_view line, data& node);
  // Where reads() found the file of the old lines, every byte of it in a line held: how many
  // lines it has, for the change report to go through by their numbers in place of reading the
  // file; else 0.
  std::uint32_t known_lines() const { return kept_known_ ? old_->lines() : 0; }
  // The entry that kept known line `number`, plus one, where kind_of() would tell the line, as the
  // line reader hands it out, as kept: else 0. A kept line never ends in a CR, which the
  // signature that keeps() decodes cannot hold; a first line that starts with a byte order mark
  // is handed out less the mark, as another line.
  std::size_t kept_line(std::uint32_t number) const {
    return number == 1 && old_->starts_with_byte_order_mark() ? 0 : kept_by_[number - 1];
  }
  // Reads known line `number` from `fd` as the file holds it, without its LF, for kind_of() to
  // take next as that line: false, with errno set, if it cannot.
  bool read_line(int fd, std::uint32_t number, std::string& line) {
    lines_ = number - 1;
    return old_->read_line(fd, number, line);
  }
  // After OldLine::kept: the number of the entry that kept the line, whose name and key it holds.
  std::size_t kept_entry() const { return kept_entry_; }
  std::string_view given_up() const { return {}; }
  std::string_view held() const { return {}; }
  std::size_t whole_entry(std::string_view, data&) { return 0; }
  // What the last node's old JWT still grants, after its change words: until when it is valid.
  std::string_view still() const { return still_; }
  // The last node's old JWT's time of issue, or -1 if the account revokes it already; and its
  // expiry, 0 for none.
  std::int64_t revocable() const { return revocable_; }
  std::int64_t expiry() const { return expiry_; }

 private:
  // Tells in still_ what a JWT that expires at `expiry` (0 for never) still grants.
  void tell_expiry(std::int64_t expiry);

  const AccountJwt& account_;
  const OldJwts* old_;
  const std::uint32_t* kept_by_;
  bool kept_known_ = false;     // the file read is that of old_, every line of it held
  std::uint32_t lines_ = 0;     // lines taken
  std::size_t kept_entry_ = 0;  // of the last line told as kept
  std::int64_t now_;
  std::string claims_;
  std::string still_;
  std::int64_t told_ = -1;  // the expiry that still_ tells
  std::int64_t revocable_ = -1;
  std::int64_t expiry_ = 0;
};
