#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Text from outside (a platform reply, a name a student chose) made safe to
// show on one line of a terminal or the log: control characters (C0, DEL,
// C1) become \xHH or \u{HH}, bidi controls and the line and paragraph
// separators \u{HHHH}, and bytes that are not UTF-8 \xHH. Everything else
// stays as it is, so ordinary values read unchanged.
std::string display_text(std::string_view text);

} // namespace quorvane
