#include "system/validate_command.h"

#include <algorithm>

#include "system/logger.h"

namespace {

// `path` in single quotes, in which the shell takes every byte as it is but the quote itself,
// which ends them: a quote is written as '\''.
std::string single_quoted(std::string_view path) {
  std::string quoted = path.starts_with('-') ? "'./" : "'";
  for (const char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+,:=@%").find(c) != std::string_view::npos;
}

bool control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

bool names_the_file(std::string_view command) {
  for (std::size_t at = 0; at + 1 < command.size(); ++at) {
    if (command[at] != '%') continue;
    if (command[at + 1] == 's') return true;
    if (command[at + 1] == '%') ++at;
  }
  return false;
}

std::string with_path(std::string_view command, std::string_view path) {
  const std::string quoted = single_quoted(path);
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

std::string shell_word(std::string_view path) {
  std::string word;
  if (!path.empty() && std::all_of(path.begin(), path.end(), plain)) {
    word.assign(path.starts_with('-') ? "./" : "").append(path);
  } else if (std::none_of(path.begin(), path.end(), control)) {
    word = single_quoted(path);
  } else {
    // In $'...' a backslash starts the escapes that printable writes, and \' is a quote.
    word.assign(path.starts_with('-') ? "$'./" : "$'");
    for (const char c : path) {
      if (c == '\'') {
        word += "\\'";
      } else {
        word += printable({&c, 1});
      }
    }
    word += '\'';
  }
  return word.size() <= max_printable ? word : printable(path);
}
