// The floor under node-users' cost, for bench.sh: the same reads, the same split at LF and into
// fields, the same entry rendered and written with one write(2) a line, and no check at all.
// For a node list whose every line gets its entry, it writes what node-users writes.

#include <unistd.h>

#include <array>
#include <string_view>

#include "line_reader.h"
#include "user_entry.h"
#include "write_all.h"

namespace {

std::array<char, max_user_entry_size(LineReader::max_line)> entry;

}  // namespace

int main() {
  constexpr std::string_view marker = "nkey-user=";
  LineReader reader(STDIN_FILENO);
  std::string_view line;
  while (reader.next(line) == LineReader::Result::line) {
    const std::size_t name_at = line.find(',') + 1;
    const std::size_t name_end = line.find(',', name_at);
    if (name_at == 0 || name_end == std::string_view::npos) continue;
    std::string_view key = line.substr(name_end + 1);
    key = key.substr(0, key.find(','));
    const std::size_t key_at = key.find(marker);
    if (key_at == std::string_view::npos) continue;
    key.remove_prefix(key_at + marker.size());
    key = key.substr(0, key.find(marker));
    const std::size_t size =
        render_user_entry(line.substr(name_at, name_end - name_at), key, entry.data());
    if (!write_all(STDOUT_FILENO, {entry.data(), size})) return 1;
  }
  return 0;
}
