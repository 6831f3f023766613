#include "system/validate_command.h"

bool names_the_file(std::string_view command) {
  for (std::size_t at = 0; at + 1 < command.size(); ++at) {
    if (command[at] != '%') continue;
    if (command[at + 1] == 's') return true;
    if (command[at + 1] == '%') ++at;
  }
  return false;
}

std::string with_path(std::string_view command, std::string_view path) {
  // In single quotes the shell takes every byte as it is but the quote itself, which ends them:
  // a quote is written as '\''.
  std::string quoted = path.starts_with('-') ? "'./" : "'";
  for (const char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  std::string line;
  for (std::size_t at = 0; at < command.size(); ++at) {
    if (command[at] == '%' && at + 1 < command.size() && command[at + 1] == 's') {
      line += quoted;
      ++at;
    } else if (command[at] == '%' && at + 1 < command.size() && command[at + 1] == '%') {
      line += '%';
      ++at;
    } else {
      line += command[at];
    }
  }
  return line;
}
