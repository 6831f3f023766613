#pragma once

#include <concepts>
#include <string_view>

#include "lines/node_line.h"
#include "lines/output.h"

// What writes a run's output for each node: the user entries (UserEntries), or another kind of
// output beside them. The run checks each node line, then asks the writer:
// - refusal(node): the writer's own check of a node whose name and key passed the run's: the
//   reason why it gets no output, or empty. A node it refuses leaves no trace in the run's sets.
// - write(node, output): the node's output, to `output`, once its key and name are in the sets;
//   false, with errno set, if writing failed. A writer may gather what it writes.
// - flush(output): writes all that it gathered; called before every read that may block, so
//   that each node's output is out before the run waits for more input.
// What -o needs of a writer to tell what a new file changes is ChangesTold, in change_report.h.
template <typename Writer>
concept NodeWriter = requires(Writer& writer, const data& node, Output& output) {
  { writer.refusal(node) } -> std::convertible_to<std::string_view>;
  { writer.write(node, output) } -> std::same_as<bool>;
  { writer.flush(output) } -> std::same_as<bool>;
};
