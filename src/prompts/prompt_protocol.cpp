/*
 * Turns messages into single lines of tab-separated fields and back, keeping no state between
 * calls. Encoding escapes the texts, then join() checks the fields and frames the line. Parsing
 * runs the other way: split at tabs, check the raw fields, undo the escapes, then choose the type
 * by keyword and field count. Bad input makes encoding throw, while parsing returns nothing.
 */
#include "prompts/prompt_protocol.h"

#include "util/utf8.h"

#include <charconv>
#include <stdexcept>
#include <vector>

namespace quorvane::prompt_protocol {
namespace {

// Well-formed UTF-8 without control characters (tab and LF are the
// framing's own, so they never appear inside a field as they are).
bool is_plain_text(std::string_view field) {
  // Has to come first: the C1 test below reads the byte after 0xc2 without a bounds check, and
  // only valid UTF-8 guarantees that there is one.
  if (!is_valid_utf8(field)) return false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto byte = static_cast<unsigned char>(field[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F, the C1 controls.
    if (byte == 0xc2 && static_cast<unsigned char>(field[i + 1]) <= 0x9f) return false;
  }
  return true;
}

// Backslashes are doubled so that a typed backslash and n does not come back as a line feed. Tabs
// pass through unchanged, so join() rejects a text that holds one.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Nothing when an escape is unknown or cut off.
std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    // Steps on to the character after the backslash; a backslash at the very end has none.
    if (++i == field.size()) return std::nullopt;
    if (field[i] == 'n') {
      out += '\n';
    } else if (field[i] == '\\') {
      out += '\\';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    // Without a tab this takes the whole rest, so even an empty line yields one empty field and
    // the caller may read fields[0]. The views point into the caller's line.
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

std::string join(std::initializer_list<std::string_view> fields) {
  std::string line;
  for (const auto field : fields) {
    if (!is_plain_text(field))
      throw std::invalid_argument("a message field holds a control character");
    // An empty `line` marks the first field, so that one must not be empty; the callers here start
    // with a keyword. Empty fields after it still get their tab.
    if (!line.empty()) line += '\t';
    line += field;
  }
  line += '\n';
  // Measured after escaping, so each line feed in a text counts as two bytes.
  if (line.size() > max_message) throw std::invalid_argument("a message is too long");
  return line;
}

// Seconds as plain decimal digits, no sign, no leading zero, within range.
std::optional<unsigned> parse_seconds(std::string_view digits) {
  if (digits.empty() || digits[0] == '0') return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits followed by anything else, such as "12x", stop the conversion early and are caught by
  // the `end` test; a number too big for `unsigned` sets `error`.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (value > question_time.count()) return std::nullopt;
  return value;
}

} // namespace

std::string encode(const ToSession& message) {
  if (const auto* question = std::get_if<Question>(&message)) {
    // The same range that parse_seconds() accepts, 1 to 120.
    if (question->seconds == 0 || question->seconds > question_time.count()) {
      throw std::invalid_argument("a question's time limit is out of range");
    }
    return join({"ask", std::to_string(question->seconds), escape(question->title),
                 escape(question->text)});
  }
  if (std::holds_alternative<Started>(message)) return join({"started"});
  if (const auto* notice = std::get_if<Notice>(&message)) {
    return join({"notice", escape(notice->title), escape(notice->text)});
  }
  if (const auto* failure = std::get_if<Failure>(&message)) {
    return join({"failed", escape(failure->reason)});
  }
  return join({"refused", escape(std::get<Refusal>(message).reason)});
}

std::string encode(Reply reply) {
  switch (reply) {
  case Reply::yes:
    return "yes\n";
  case Reply::no:
    return "no\n";
  case Reply::ok:
    break;
  }
  return "ok\n";
}

std::optional<ToSession> parse_to_session(std::string_view line) {
  // The line feed is already off, so the longest line accepted is 1023 bytes.
  if (line.size() >= max_message) return std::nullopt;
  const auto fields = split_fields(line);
  for (const auto field : fields) {
    // Done on the raw fields, because an unescaped text may rightly hold line feeds, which this
    // test would refuse.
    if (!is_plain_text(field)) return std::nullopt;
  }
  std::vector<std::string> texts;
  // Starts after the keyword, so texts[i - 1] comes from fields[i]. For `ask`, texts[0] is the
  // seconds again, and the title and text are texts[1] and texts[2].
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto text = unescape(fields[i]);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  const std::string_view kind = fields[0];
  if (kind == "started" && fields.size() == 1) return Started{};
  if (kind == "ask" && fields.size() == 4) {
    const auto seconds = parse_seconds(fields[1]);
    if (!seconds) return std::nullopt;
    return Question{*seconds, std::move(texts[1]), std::move(texts[2])};
  }
  if (kind == "notice" && fields.size() == 3)
    return Notice{std::move(texts[0]), std::move(texts[1])};
  if (kind == "refused" && fields.size() == 2) return Refusal{std::move(texts[0])};
  if (kind == "failed" && fields.size() == 2) return Failure{std::move(texts[0])};
  return std::nullopt;
}

std::optional<Reply> parse_reply(std::string_view line) {
  if (line == "yes") return Reply::yes;
  if (line == "no") return Reply::no;
  if (line == "ok") return Reply::ok;
  return std::nullopt;
}

} // namespace quorvane::prompt_protocol
