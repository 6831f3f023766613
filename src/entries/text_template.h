#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

// A text template engine for fixed texts with placeholders of the form "{{.Field}}", each
// replaced by the value of the field it names. A text is parsed once, by a constant expression:
// `compile` makes a malformed text or an unknown field fail the build, and `parse` says why at
// run time.
namespace text_template {

// One stretch of the template: fixed text, or the value of a field.
struct Piece {
  std::string_view text;
  int field = -1;  // index into the field names; -1 for fixed text
};

template <std::size_t Fields, std::size_t MaxPieces = 16>
struct Template {
  std::array<Piece, MaxPieces> pieces{};
  std::size_t piece_count = 0;
  std::size_t fixed_size = 0;              // bytes of fixed text
  std::array<std::size_t, Fields> uses{};  // placeholders naming each field
  std::string_view error;                  // why the text was rejected; empty if it was not

  // Bytes of the text rendered with these values.
  constexpr std::size_t size(const std::array<std::string_view, Fields>& values) const {
    std::size_t total = fixed_size;
    for (std::size_t f = 0; f < Fields; ++f) total += uses[f] * values[f].size();
    return total;
  }

  // The most bytes the text renders to when no value is longer than `value_size`.
  constexpr std::size_t max_size(std::size_t value_size) const {
    std::size_t total = fixed_size;
    for (std::size_t count : uses) total += count * value_size;
    return total;
  }

  // Writes the text with these values to `out`, which must hold size(values) bytes; returns the
  // bytes written.
  std::size_t render(const std::array<std::string_view, Fields>& values, char* out) const {
    char* next = out;
    for (std::size_t p = 0; p < piece_count; ++p) {
      const Piece& piece = pieces[p];
      const std::string_view bytes = piece.field < 0 ? piece.text : values[piece.field];
      next = std::copy(bytes.begin(), bytes.end(), next);
    }
    return static_cast<std::size_t>(next - out);
  }
};

// Parses `text`; on failure the result's `error` says why and it renders nothing.
template <std::size_t Fields, std::size_t MaxPieces = 16>
constexpr Template<Fields, MaxPieces> parse(std::string_view text,
                                            const std::array<std::string_view, Fields>& names) {
  constexpr std::string_view open = "{{", close = "}}";
  Template<Fields, MaxPieces> parsed;
  auto fail = [&parsed](std::string_view why) {
    parsed = {};
    parsed.error = why;
    return parsed;
  };
  auto add = [&parsed](Piece piece) {
    if (parsed.piece_count == MaxPieces) return false;
    parsed.pieces[parsed.piece_count++] = piece;
    return true;
  };
  while (!text.empty()) {
    const std::size_t action = text.find(open);
    const std::string_view fixed = text.substr(0, action);
    if (!fixed.empty()) {
      if (!add({.text = fixed, .field = -1})) return fail("too many pieces");
      parsed.fixed_size += fixed.size();
    }
    if (action == std::string_view::npos) break;
    text.remove_prefix(action + open.size());
    const std::size_t action_end = text.find(close);
    if (action_end == std::string_view::npos) return fail("unclosed action");
    const std::string_view inside = text.substr(0, action_end);
    text.remove_prefix(action_end + close.size());
    if (inside.empty() || inside.front() != '.') return fail("action is not a field");
    std::size_t field = 0;
    while (field < Fields && names[field] != inside.substr(1)) ++field;
    if (field == Fields) return fail("unknown field");
    if (!add({.text = {}, .field = static_cast<int>(field)})) return fail("too many pieces");
    ++parsed.uses[field];
  }
  return parsed;
}

// Called only when a template given to `compile` is malformed; not being constexpr, it makes
// the constant expression, and so the build, fail.
inline void template_parse_failed(std::string_view why) { (void)why; }

// Parses `text` at compile time; a malformed text fails the build.
template <std::size_t Fields, std::size_t MaxPieces = 16>
consteval Template<Fields, MaxPieces> compile(std::string_view text,
                                              const std::array<std::string_view, Fields>& names) {
  const auto parsed = parse<Fields, MaxPieces>(text, names);
  if (!parsed.error.empty()) template_parse_failed(parsed.error);
  return parsed;
}

}  // namespace text_template
