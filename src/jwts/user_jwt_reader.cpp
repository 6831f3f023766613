#include "jwts/user_jwt_reader.h"

#include <sys/stat.h>

#include <ctime>

#include "jwts/user_claims.h"
#include "lines/encodings.h"
#include "system/dates.h"
#include "system/disk.h"

UserJwts::OldReader UserJwts::old_reader() const {
  return OldReader(account_, old_, kept_by_.get());
}

UserJwts::OldReader::OldReader(const AccountJwt& account, const OldJwts* old,
                               const std::uint32_t* kept_by)
    : account_(account),
      old_(old),
      kept_by_(kept_by),
      now_(static_cast<std::int64_t>(std::time(nullptr))) {}

void UserJwts::OldReader::reads(int fd) {
  struct stat now {};
  kept_known_ = old_ != nullptr && kept_by_ != nullptr && old_->every_line_held() &&
                disk().fstat(fd, &now) == 0 && old_->is(now);
}

// Only a line laid out as UserJwts writes it is a node, as an entry is only where it is laid out
// byte for byte: its name, the header, and claims that start as make_claims starts them.
OldLine UserJwts::OldReader::kind_of(std::string_view line, data& node) {
  // A line of the very file read, kept whole (a line handed out less a CR or a byte order mark
  // is another line): whose it is, known already.
  if (kept_known_ && lines_ < old_->lines()) {
    const std::uint32_t number = ++lines_;
    if (kept_by_[number - 1] != 0 && line.size() == old_->size_of(number)) {
      kept_entry_ = kept_by_[number - 1] - 1;
      return OldLine::kept;
    }
  }
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return OldLine::outside;
  const std::string_view name = line.substr(0, tab);
  std::string_view jwt = line.substr(tab + 1);
  if (name.find_first_of("\"\\") != std::string_view::npos || !drop_user_header(jwt)) {
    return OldLine::outside;
  }
  UserClaimsHead head;
  if (!from_base64url(jwt.substr(0, jwt.find('.')), claims_) ||
      !read_user_claims_head(claims_, name, head)) {
    return OldLine::outside;
  }
  node.Name = name;
  node.Nkey = head.key;
  expiry_ = head.expiry;
  if (const auto until = account_.revoked_until(head.key); until && *until >= head.issued) {
    still_ = "is revoked by the account";
    told_ = -1;
    revocable_ = -1;
  } else {
    tell_expiry(head.expiry);
    revocable_ = head.issued;
  }
  return OldLine::entry;
}

void UserJwts::OldReader::tell_expiry(std::int64_t expiry) {
  // The lines of one run share their expiry: it is written out once.
  if (expiry == told_) return;
  told_ = expiry;
  if (expiry <= 0) {
    still_ = "never expires: it stays valid unless the account revokes it";
    return;
  }
  const std::string shown = utc_date(expiry);
  if (expiry <= now_) {
    still_.assign("expired at ").append(shown);
  } else {
    still_.assign("stays valid until ").append(shown).append(" unless the account revokes it");
  }
}
