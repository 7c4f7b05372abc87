#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// Text from outside (a platform reply, a name a student chose) made safe to
// show on one line of a terminal or the log: control characters (C0, DEL,
// C1) become \xHH or \u{HH}, bidi controls and the line and paragraph
// separators \u{HHHH}, and bytes that are not UTF-8 \xHH. Everything else
// stays as it is, so ordinary values read unchanged. A value longer than
// max_shown is cut there, with cut_note() for the rest: however long a reply's
// values, a line keeps far below what a log reader splits into entries of
// their own (journald's LineMax, 48 KiB).
std::string display_text(std::string_view text);

// The most display_text() shows of one value, in bytes, escapes included.
inline constexpr std::size_t max_shown = 1024;

// What ends a text cut short, saying how much of it was left out:
// " [1234 more bytes cut]".
std::string cut_note(std::size_t bytes_cut);

} // namespace quorvane
