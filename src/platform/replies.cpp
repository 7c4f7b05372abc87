#include "platform/replies.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

namespace quorvane::replies {
namespace {

using nlohmann::json;

// The parser's one-line description, without any fragment of the body that
// it quotes ("; last read: '...'", "parsing '...'"): a reply may hold a
// secret.
std::string describe(const json::exception& e) {
  std::string what = e.what();
  if (what.starts_with('[')) {
    if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
  }
  for (const char* quoted : {"; last read", " parsing '", "'"}) {
    if (auto at = what.find(quoted); at != std::string::npos) what.erase(at);
  }
  return what;
}

// No reply the platform sends is more than a few levels deep. Refusing deeper
// ones while they are read keeps every later step (and freeing a half-built
// value) shallow, whatever the body holds.
constexpr int max_depth = 64;

json parse(std::string_view body, bool allow_exceptions) {
  auto limit_depth = [](int depth, json::parse_event_t event, json&) {
    // depth counts the arrays and objects around the one being opened
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= max_depth) throw ReplyError("reply is nested too deeply");
    return true;
  };
  return json::parse(body, limit_depth, allow_exceptions);
}

json parse_object(std::string_view body) {
  json value = parse(body, false);
  if (value.is_discarded()) throw NotJson("reply is not JSON");
  if (!value.is_object()) throw ReplyError("reply is not a JSON object");
  return value;
}

// Strings give their characters, numbers their decimal form; nothing for
// any other value.
std::optional<std::string> text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

// As text_of, with absent and null giving empty text; anything else is not
// text the reply could mean.
std::string as_text(const json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return "";
  if (auto text = text_of(*it)) return *std::move(text);
  throw ReplyError('"' + std::string(member) + "\" is not text or a number");
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool is_valid_class_id(const json& classid) {
  if (classid.is_null() || classid == false) return false;
  if (classid.is_number()) return classid != 0;
  if (classid.is_string()) return !classid.get<std::string>().empty() && classid != "null";
  if (classid.is_array() || classid.is_object()) return !classid.empty();
  return true;
}

// An OAuth2 error code: a short word, never a sentence that could quote a
// value. Anything else, whatever its type, is not reported.
std::string error_code(const json& object) {
  auto it = object.find("error");
  if (it == object.end() || !it->is_string()) return "";
  const auto& code = it->get_ref<const std::string&>();
  const bool word =
      !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
      });
  return word ? code : "";
}

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    count += (c & 0xC0) != 0x80; // skip UTF-8 continuation bytes
  return count;
}

} // namespace

std::optional<std::string> read_class_id(std::string_view body) {
  json value;
  try {
    value = parse(body, true);
  } catch (const json::exception& e) { // a syntax error, or a number too large
    // (too deep a reply is a ReplyError, not one of these)
    throw NotJson(describe(e));
  }
  if (!value.is_object()) throw ReplyError("reply is not a JSON object");
  auto classid = value.find("class-id");
  if (classid == value.end() || !is_valid_class_id(*classid)) return std::nullopt;
  return as_text(value, "class-id");
}

std::optional<std::string> read_class_name(std::string_view body) {
  const json value = parse_object(body);
  auto name = value.find("name");
  if (name == value.end()) return std::nullopt;
  auto text = text_of(*name);
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

TokenReading read_token(std::string_view body) {
  json value = parse_object(body);
  return {as_text(value, "access_token"), as_text(value, "token_type"),
          as_text(value, "expires_in")};
}

std::string read_oauth_error(std::string_view body) noexcept {
  try {
    return error_code(parse_object(body));
  } catch (...) { // not JSON, too deep, out of memory: there is no code to tell
    return "";
  }
}

TrainingChoice choose_training(std::string_view body, std::string_view class_name) {
  const json value = parse_object(body);
  auto items = value.find("items");
  if (items == value.end() || !items->is_array() || items->empty()) {
    throw ReplyError("reply lists no trainings");
  }
  const std::string wanted = ascii_lower(class_name);
  TrainingChoice choice;
  choice.listed = items->size();
  const json* chosen = nullptr;
  for (const json& item : *items) {
    auto name = item.is_object() ? item.find("name") : item.end();
    if (!item.is_object() || name == item.end()) continue;
    auto text = text_of(*name);
    if (!text || ascii_lower(*text).find(wanted) == std::string::npos) continue;
    if (chosen) {
      ++choice.also_carrying;
    } else {
      chosen = &item;
      choice.chosen = Training{*std::move(text), ""};
    }
  }
  if (!chosen) return choice;
  auto description = chosen->find("description");
  if (description == chosen->end()) throw ReplyError("the chosen training has no description");
  if (!description->is_string()) throw ReplyError("the chosen training's description is not text");
  choice.chosen->description = description->get<std::string>();
  return choice;
}

std::optional<std::string> extract_key(std::string_view description) {
  auto equals = description.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view rest = description.substr(equals + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

std::string mask_description(std::string_view description) {
  // Without an "=" the key may still be in it, in some other form.
  auto equals = description.find('=');
  if (equals == std::string_view::npos) return mask_key(description);
  return std::string(description.substr(0, equals + 1)) +
         std::string(count_characters(description.substr(equals + 1)), '*');
}

std::string mask_key(std::string_view key) { return std::string(count_characters(key), '*'); }

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Digits as a count, saturating: nothing overflows however many there are.
std::int64_t saturated(std::string_view digits, std::int64_t ceiling) {
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value >= ceiling) return ceiling;
  }
  return value;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The three forms of an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994": in each,
// besides the names, the first number is the day and the second the year.
std::optional<std::chrono::sys_seconds> read_http_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::vector<std::string_view> tokens;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find_first_of(" ,-", at);
    if (end != at) tokens.push_back(text.substr(at, end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::optional<unsigned> month;
  std::vector<std::string_view> numbers;
  std::optional<std::string_view> clock;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    auto named = std::find_if(months.begin(), months.end(),
                              [&](std::string_view m) { return equal_ignoring_case(token, m); });
    if (named != months.end() && !month) {
      month = static_cast<unsigned>(named - months.begin()) + 1;
    } else if (all_digits(token) && token.size() <= 4) {
      numbers.push_back(token);
    } else if (token.size() == 8 && token[2] == ':' && token[5] == ':' && !clock) {
      clock = token;
    } else if (!(i == 0 || (i + 1 == tokens.size() && equal_ignoring_case(token, "GMT")))) {
      return std::nullopt; // only a weekday first and GMT last are names besides the month
    }
  }
  if (!month || !clock || numbers.size() != 2 || numbers[0].size() > 2) return std::nullopt;
  const std::string_view hh = clock->substr(0, 2), mm = clock->substr(3, 2), ss = clock->substr(6);
  if (!all_digits(hh) || !all_digits(mm) || !all_digits(ss)) return std::nullopt;
  int year = static_cast<int>(saturated(numbers[1], 10000));
  if (numbers[1].size() == 2)
    year += year < 70 ? 2000 : 1900;
  else if (numbers[1].size() != 4)
    return std::nullopt;
  const std::chrono::year_month_day day{
      std::chrono::year(year), std::chrono::month(*month),
      std::chrono::day(static_cast<unsigned>(saturated(numbers[0], 100)))};
  const auto h = saturated(hh, 100), m = saturated(mm, 100), s = saturated(ss, 100);
  if (!day.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  return std::chrono::sys_days(day) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s);
}

} // namespace

std::optional<std::chrono::seconds> read_retry_after(std::string_view value,
                                                     std::optional<std::string_view> date,
                                                     std::chrono::system_clock::time_point now) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front()))
    value.remove_prefix(1);
  while (!value.empty() && blank(value.back()))
    value.remove_suffix(1);
  if (all_digits(value)) return std::chrono::seconds(saturated(value, retry_after_ceiling.count()));
  const auto until = read_http_date(value);
  if (!until) return std::nullopt;
  const auto from = date ? read_http_date(*date) : std::nullopt;
  const auto left = *until - (from ? *from : std::chrono::floor<std::chrono::seconds>(now));
  return std::clamp<std::chrono::seconds>(left, std::chrono::seconds(0), retry_after_ceiling);
}

} // namespace quorvane::replies
