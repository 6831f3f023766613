#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lines/key_set.h"
#include "lines/line_reader.h"
#include "lines/name_set.h"
#include "lines/nkey.h"
#include "lines/node_line.h"
#include "replace/change_report.h"
#include "system/disk.h"

// What a JWT run decides to revoke, apart from what it tells: the old JWTs of FILE that the new
// list leaves standing for nodes it removed, gave a new key or renamed. An old JWT stands for a
// node that the list no longer names with its key: its key is gone, or listed under another name.
// One the account revokes already stands no more; one expired is told with its expiry.
//
// `reader` (a UserJwts::OldReader) reads the old FILE open as `fd`, from its start; the run's
// `keys`, `names` and `entry_names` are the new list's. Where the reader knows the old file's lines
// by number, the lines that the run kept are passed over unread, as the change report passes
// them: only those that a change may concern are read. False, with `why` saying why, if the old
// file cannot be read whole: what stands in it is then not known.
template <typename OldReader>
bool standing_old_jwts(OldReader reader, int fd, const KeySet& keys, const NameSet& names,
                       std::span<const NameSet::Name> entry_names,
                       std::vector<RevokedNode>& standing, std::string& why) {
  standing.clear();
  data node;
  auto take = [&](std::string_view line) {
    if (reader.kind_of(line, node) != OldLine::entry || reader.revocable() < 0) return;
    PublicKey bytes;
    if (read_user_nkey(node.Nkey, bytes) != NkeyForm::user_key) return;
    const std::size_t entry = keys.find(node.Nkey, bytes);
    if (entry != KeySet::none && names.is(entry_names[entry], node.Name)) return;
    standing.push_back(
        {std::string(node.Nkey), std::string(node.Name), reader.revocable(), reader.expiry()});
  };
  if (disk().lseek(fd, 0, SEEK_SET) != 0) {
    why = std::strerror(errno);
    return false;
  }
  reader.reads(fd);
  if (const std::uint32_t count = reader.known_lines(); count != 0) {
    std::string text;
    for (std::uint32_t number = 1; number <= count; ++number) {
      if (reader.kept_line(number) != 0) continue;
      if (!reader.read_line(fd, number, text)) {
        why = std::strerror(errno);
        return false;
      }
      std::string_view line = text;
      if (number == 1 && line.starts_with(LineReader::byte_order_mark)) {
        line.remove_prefix(LineReader::byte_order_mark.size());
      }
      take(LineReader::without_trailing_cr(line));
    }
    return true;
  }
  LineReader lines(fd);
  std::string_view line;
  LineReader::Result result;
  while ((result = lines.next(line)) == LineReader::Result::line) take(line);
  if (result == LineReader::Result::too_long) {
    why = "a line is longer than 65535 bytes";
  } else if (result == LineReader::Result::read_error) {
    why = std::strerror(lines.read_errno());
  }
  return result == LineReader::Result::end;
}
