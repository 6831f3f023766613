// The floor under node-users' cost, for bench.sh: the same reads and split at LF, the same split
// into fields, the same entry rendered and written with one write(2) a line, and no check at
// all. For a node list whose every line gets its entry, it writes what node-users writes.

#include <unistd.h>

#include <array>
#include <string_view>

#include "entries/user_entry.h"
#include "lines/line_reader.h"
#include "lines/node_line.h"
#include "system/io.h"

namespace {

std::array<char, max_user_entry_size(LineReader::max_line)> entry;

}  // namespace

int main() {
  LineReader reader(STDIN_FILENO);
  std::string_view line;
  data node;
  while (reader.next(line) == LineReader::Result::line) {
    if (read_node_line(line, node) != LineKind::node_line) continue;
    const std::size_t size = render_user_entry(node.Name, node.Nkey, entry.data());
    if (!write_all(STDOUT_FILENO, {entry.data(), size})) return 1;
  }
  return 0;
}
