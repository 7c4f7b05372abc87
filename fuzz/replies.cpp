// Reply bodies come from the network: whatever they hold, reading them may
// only fail with ReplyError, and the class-id reading must always give either
// an id or one of its two log lines, never a piece of the body.
#include "check.h"
#include "platform/replies.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

using namespace quorvane;

namespace {

constexpr std::string_view retrieving = "Error retrieving class-id: ";
constexpr std::string_view no_valid = "Error: No valid class-id found in metadata response.";

// Runs one reader; a ReplyError is an expected outcome, anything else that
// escapes is a fault. Returns whether the reader gave a value.
template <typename Read>
bool survives(Read read, const char* name) {
  try {
    read();
    return true;
  } catch (const replies::ReplyError& e) {
    // The message is logged: it must not quote the body either.
    CHECK(std::string_view(e.what()).find("last read") == std::string_view::npos,
          "a ReplyError message quotes the parser's fragment of the body");
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s let out an exception other than ReplyError: %s\n", name, e.what());
    __builtin_trap();
  } catch (...) {
    std::fprintf(stderr, "%s let out a non-standard exception\n", name);
    __builtin_trap();
  }
}

void check_class_id(const replies::ClassIdReading& reading) {
  if (reading.class_id) {
    CHECK(!reading.class_id->empty(), "a class id was given but it is empty");
    CHECK(*reading.class_id != "null", "a class id was given but it is \"null\"");
    CHECK(reading.error_line.empty(), "a class id was given together with an error line");
    return;
  }
  const std::string_view line = reading.error_line;
  const bool parse_failure = line.starts_with(retrieving);
  CHECK(parse_failure || line == no_valid, "no class id and no known error line");
  if (parse_failure) {
    CHECK(line.find("last read") == std::string_view::npos,
          "the error line quotes the parser's fragment of the body");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  survives([&] { check_class_id(replies::read_class_id(body)); }, "read_class_id");
  survives([&] { replies::read_class_name(body); }, "read_class_name");
  survives([&] { replies::read_token(body); }, "read_token");
  survives([&] { replies::read_description(body); }, "read_description");
  return 0;
}
