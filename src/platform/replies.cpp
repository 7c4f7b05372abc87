#include "platform/replies.h"

#include <algorithm>
#include <nlohmann/json.hpp>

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

} // namespace quorvane::replies
