#include "platform/replies.h"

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

json parse_object(std::string_view body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) throw ReplyError("reply is not JSON");
  if (!value.is_object()) throw ReplyError("reply is not a JSON object");
  return value;
}

// Strings give their characters, numbers their decimal form, absent and null
// give empty text; anything else is carried on as its JSON text.
std::string as_text(const json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool is_valid_class_id(const json& id) {
  if (id.is_null() || id == false) return false;
  if (id.is_number()) return id != 0;
  if (id.is_string()) return !id.get<std::string>().empty() && id != "null";
  if (id.is_array() || id.is_object()) return !id.empty();
  return true;
}

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    count += (c & 0xC0) != 0x80; // skip UTF-8 continuation bytes
  return count;
}

} // namespace

ClassIdReading read_class_id(std::string_view body) {
  json value;
  try {
    value = json::parse(body);
  } catch (const json::exception& e) { // a syntax error, or a number too large
    return {std::nullopt, "Error retrieving class-id: " + describe(e)};
  }
  if (!value.is_object()) throw ReplyError("reply is not a JSON object");
  auto id = value.find("class-id");
  if (id == value.end() || !is_valid_class_id(*id)) {
    return {std::nullopt, "Error: No valid class-id found in metadata response."};
  }
  return {as_text(value, "class-id"), ""};
}

std::string read_class_name(std::string_view body) { return as_text(parse_object(body), "name"); }

TokenReading read_token(std::string_view body) {
  json value = parse_object(body);
  return {as_text(value, "access_token"), as_text(value, "token_type"),
          as_text(value, "expires_in")};
}

std::string read_description(std::string_view body) {
  json value = parse_object(body);
  auto items = value.find("items");
  if (items == value.end() || !items->is_array() || items->empty()) {
    throw ReplyError("reply lists no trainings");
  }
  const json& first = items->front();
  auto description = first.is_object() ? first.find("description") : first.end();
  if (!first.is_object() || description == first.end()) {
    throw ReplyError("the first training has no description");
  }
  if (!description->is_string()) throw ReplyError("the first training's description is not text");
  return description->get<std::string>();
}

std::optional<std::string> extract_key(std::string_view description) {
  auto equals = description.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view rest = description.substr(equals + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

std::string mask_description(std::string_view description) {
  auto equals = description.find('=');
  if (equals == std::string_view::npos) return std::string(description);
  return std::string(description.substr(0, equals + 1)) +
         std::string(count_characters(description.substr(equals + 1)), '*');
}

std::string mask_key(std::string_view key) { return std::string(count_characters(key), '*'); }

} // namespace quorvane::replies
