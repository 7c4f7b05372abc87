// The key is cut out of a training's description and both are logged masked:
// whatever the description holds, the cut must be exact and the masks must
// never show the key.
#include "check.h"
#include "platform/replies.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorvane;

namespace {

// Code points as the masks count them: every byte that does not continue a
// UTF-8 sequence starts one (stray bytes of broken text count on their own).
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if (c < 0x80 || c >= 0xC0) ++count;
  }
  return count;
}

bool only_stars(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text) {
    if (c != '*') return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view desc(reinterpret_cast<const char*>(data), size);

  // The first '=' found byte by byte, not with find, to stay independent.
  std::size_t equals = desc.size();
  for (std::size_t i = 0; i < desc.size(); ++i) {
    if (desc[i] == '=') {
      equals = i;
      break;
    }
  }
  const bool has_equals = equals < desc.size();

  const auto key = replies::extract_key(desc);
  const std::string masked = replies::mask_description(desc);
  CHECK(key.has_value() == has_equals, "extract_key gives a key exactly when there is an '='");

  if (!has_equals) {
    // It may still hold the key in some other form: none of it shows.
    CHECK(only_stars(masked, code_points(desc)),
          "a description without '=' is shown as one '*' per code point");
    return 0;
  }

  std::string expected_key;
  for (std::size_t i = equals + 1; i < desc.size() && desc[i] != '='; ++i)
    expected_key += desc[i];
  CHECK(*key == expected_key, "the key is the text between the first '=' and the next '=' or end");

  const std::string_view prefix = desc.substr(0, equals + 1);
  const std::string_view after = desc.substr(equals + 1);
  CHECK(masked.size() >= prefix.size() &&
            std::string_view(masked).substr(0, prefix.size()) == prefix,
        "the masked description keeps everything up to the first '='");
  CHECK(only_stars(std::string_view(masked).substr(prefix.size()), code_points(after)),
        "the masked description shows one '*' per code point after the first '='");

  const std::string masked_key = replies::mask_key(*key);
  CHECK(only_stars(masked_key, code_points(*key)), "the masked key is one '*' per code point");

  // A key that is already in the clear part, or that is nothing but '*',
  // cannot be hidden by masking; every other key must not show.
  const bool key_is_stars = key->find_first_not_of('*') == std::string::npos;
  if (!key->empty() && !key_is_stars && prefix.find(*key) == std::string_view::npos) {
    CHECK(masked.find(*key) == std::string::npos, "the masked description shows the key");
    CHECK(masked_key.find(*key) == std::string::npos, "the masked key shows the key");
  }
  return 0;
}
