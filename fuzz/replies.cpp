// Reply bodies come from the network: whatever they hold, reading them may
// only fail with ReplyError (NotJson among them), whose message never quotes a
// piece of the body; a class id given is never empty or "null", a class name
// given is never blank, a training chosen always carries the class name, and a
// Retry-After read is a wait from 0 to the ceiling.
//
// An input starting with the byte 0xFF is wrapped first, to reach nesting far
// deeper than libFuzzer's inputs grow: byte 1 picks the wrapping, bytes 2-3
// how deep, and the rest is put inside.
#include "platform/replies.h"
#include "check.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

using namespace quorvane;

namespace {

// Runs one reader; a ReplyError is an expected outcome, anything else that
// escapes is a fault. Returns the ReplyError's message, or nothing when the
// reader gave a value.
template <typename Read> std::optional<std::string> outcome(Read read, const char* name) {
  try {
    read();
    return std::nullopt;
  } catch (const replies::ReplyError& e) {
    // The message is logged: it must not quote the body either.
    CHECK(std::string_view(e.what()).find("last read") == std::string_view::npos,
          "a ReplyError message quotes the parser's fragment of the body");
    return e.what();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s let out an exception other than ReplyError: %s\n", name, e.what());
    __builtin_trap();
  } catch (...) {
    std::fprintf(stderr, "%s let out a non-standard exception\n", name);
    __builtin_trap();
  }
}

constexpr unsigned char wrap_mode = 0xFF;
constexpr std::size_t deepest_read = 64;

// The members the readers look for, as keys of the wrapping objects.
constexpr const char* keys[] = {"class-id", "name", "access_token", "items"};

// The body wrapped in `depth` arrays or objects (or both, taking turns), closed
// or left open. Every wrapping opens its containers first, one after another.
std::string wrap(std::string_view inner, unsigned char kind, std::size_t depth) {
  const std::string object = std::string("{\"") + keys[(kind >> 3) % 4] + "\": ";
  const bool arrays = (kind & 3) != 1, objects = (kind & 3) != 0, closed = (kind & 4) == 0;
  std::string text;
  text.reserve(depth * (object.size() + 1) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) {
    const bool array = arrays && (!objects || i % 2 == 0);
    text += array ? std::string_view("[") : std::string_view(object);
  }
  text += inner;
  for (std::size_t i = depth; closed && i-- > 0;) {
    const bool array = arrays && (!objects || i % 2 == 0);
    text += array ? ']' : '}';
  }
  return text;
}

// The parse error of a body that is not JSON is a NotJson, checked with every
// other ReplyError in outcome().
void check_class_id(const std::optional<std::string>& classid) {
  if (classid) {
    CHECK(!classid->empty(), "a class id was given but it is empty");
    CHECK(*classid != "null", "a class id was given but it is \"null\"");
  }
}

void check_class_name(const std::optional<std::string>& name) {
  if (name) {
    CHECK(name->find_first_not_of(" \t\n\v\f\r") != std::string::npos,
          "a class name was given but it is blank");
  }
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

void check_choice(const replies::TrainingChoice& choice, const std::string& class_name) {
  CHECK(choice.listed > 0, "a reply listing no trainings was not refused");
  if (!choice.chosen) {
    CHECK(choice.also_carrying == 0, "trainings carry the class name but none was chosen");
    return;
  }
  CHECK(ascii_lower(choice.chosen->name).find(ascii_lower(class_name)) != std::string::npos,
        "the chosen training does not carry the class name");
  CHECK(choice.also_carrying < choice.listed, "more trainings carry the class name than listed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string wrapped;
  std::size_t depth = 0;
  if (size >= 4 && data[0] == wrap_mode) {
    depth = (std::size_t{data[2]} << 8 | data[3]) * 3; // up to about 200000
    wrapped = wrap(body.substr(4), data[1], depth);
    body = wrapped;
  }
  // Too deep at the start: nothing may be read, and the reader must say so.
  const bool too_deep = depth > deepest_read;

  const std::optional<std::string> refusals[] = {
      outcome([&] { check_class_id(replies::read_class_id(body)); }, "read_class_id"),
      outcome([&] { check_class_name(replies::read_class_name(body)); }, "read_class_name"),
      outcome([&] { replies::read_token(body); }, "read_token"),
      outcome(
          [&] {
            // The class name from the same body when it has one: the fuzzer
            // then steers the search as well as the list.
            std::optional<std::string> name;
            try {
              name = replies::read_class_name(body);
            } catch (const replies::ReplyError&) {
            }
            const std::string class_name = name.value_or("Intro");
            check_choice(replies::choose_training(body, class_name), class_name);
          },
          "choose_training"),
  };
  replies::read_oauth_error(body); // noexcept: anything it let out would end the process
  // A Retry-After header value, read against itself as the reply's Date: never
  // throws, never negative, never past the ceiling.
  const auto now = std::chrono::system_clock::now();
  for (const auto& asked : {replies::read_retry_after(body, std::nullopt, now),
                            replies::read_retry_after(body, body, now)}) {
    if (asked) {
      CHECK(*asked >= std::chrono::seconds(0) && *asked <= replies::retry_after_ceiling,
            "a Retry-After was read outside 0 to the ceiling");
    }
  }
  if (too_deep) {
    for (const auto& refusal : refusals) {
      CHECK(refusal == "reply is nested too deeply",
            "a reply nested too deeply was not refused for its depth");
    }
  }
  return 0;
}
