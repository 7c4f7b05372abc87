/*
 * Checks how the text of platform replies becomes a class id, a class name, a token, an error
 * code, a chosen training, a key or a waiting time. Bodies are passed straight to the readers as
 * strings, with no network involved. Bad input ends either in an empty result or in a ReplyError
 * whose message is compared, NotJson being the kind for bodies that do not parse. Two helpers turn
 * those exceptions into optional messages, and a table of four readers lets the same bad bodies
 * run through each of them.
 */
#include "platform/replies.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane::replies {
namespace {

// The message of the NotJson that reading the body ends with; nothing when
// it gives a value or another ReplyError.
template <typename Read> std::optional<std::string> not_json(Read read, std::string_view body) {
  // NotJson is itself a ReplyError, so its handler has to come first; the other way round, the
  // general one would swallow it and the result would be empty each time.
  try {
    read(body);
  } catch (const NotJson& e) {
    return e.what();
  } catch (const ReplyError&) {
  }
  return std::nullopt;
}

TEST(Replies, ClassId) {
  struct Case {
    const char* body;
    std::optional<std::string> classid;
  };
  // A number is accepted and turned into text, 1234 becoming "1234". Zero, false, null, empty
  // containers, empty text and even the word "null" all mean that there is no class, which is a
  // normal result and not an error.
  const Case cases[] = {
      {R"({"class-id": "cls42"})", "cls42"},     {R"({"class-id": 1234, "other": 1})", "1234"},
      {R"({"class-id": "null"})", std::nullopt}, {R"({"class-id": ""})", std::nullopt},
      {R"({"class-id": 0})", std::nullopt},      {R"({"class-id": 0.0})", std::nullopt},
      {R"({"class-id": null})", std::nullopt},   {R"({"class-id": false})", std::nullopt},
      {R"({"class-id": []})", std::nullopt},     {R"({"class-id": {}})", std::nullopt},
      {R"({"classid": "cls42"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_class_id(c.body), c.classid) << c.body;
  }
}

// The message may give the position of the error but not the text found there, since a body can
// hold a secret and messages tend to end up in logs.
TEST(Replies, MetadataThatIsNotJsonIsDescribedWithoutQuotingIt) {
  const auto why = not_json(read_class_id, "<html>sk-secret</html>");
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->starts_with("parse error at line 1")) << *why;
  EXPECT_EQ(why->find("sk-secret"), std::string::npos);
  EXPECT_EQ(why->find('<'), std::string::npos);
  // This body is valid JSON but an array, so holding the right word does not help: the reader
  // wants an object.
  EXPECT_THROW(read_class_id(R"(["class-id"])"), ReplyError);

  // 1e400 is well-formed JSON but beyond the range of a double, and it is reported as NotJson too.
  EXPECT_EQ(not_json(read_class_id, R"({"class-id": 1e400})"), "number overflow");
}

// Unlike a class id or a token member, a class name of the wrong type, such as true or an array,
// gives no name instead of an exception. Blank text also counts as none, yet spaces around a real
// name are kept.
TEST(Replies, ValuesBecomeText) {
  EXPECT_EQ(read_class_name(R"({"name": "Intro & #1"})"), "Intro & #1");
  EXPECT_EQ(read_class_name(R"({"name": 17})"), "17");
  EXPECT_EQ(read_class_name(R"({"name": " Intro "})"), " Intro "); // as it stands
  // A reply that names no class: searching for it would match every course.
  for (const char* body :
       {R"({"title": "x"})", R"({"name": null})", R"({"name": ""})", R"({"name": " \t\n "})",
        R"({"name": true})", R"({"name": ["x"]})", R"({"name": {"x": 1}})"}) {
    EXPECT_EQ(read_class_name(body), std::nullopt) << body;
  }

  TokenReading token =
      read_token(R"({"access_token": "t", "token_type": "Bearer", "expires_in": 900})");
  EXPECT_EQ(token.access_token, "t");
  EXPECT_EQ(token.token_type, "Bearer");
  EXPECT_EQ(token.expires_in, "900");
  // A missing access token does not throw; it reads as empty text, so callers have to check for
  // that themselves.
  EXPECT_EQ(read_token(R"({"token_type": "Bearer"})").access_token, "");
}

// Anything outside the short-word form is dropped whole, not trimmed, so free text that might
// carry a secret or a line break never comes through in part.
TEST(Replies, TokenErrorCodeIsKeptOnlyWhenItIsAShortWord) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"error": "invalid_client"})", "invalid_client"},
      {R"({"error": "urn:x"})", ""},
      {R"({"error": "server.error-2_x"})", "server.error-2_x"},
      {R"({"error": "invalid client s3cr3t"})", ""},
      {R"({"error": "client s3cr3t\nX: 1"})", ""},
      {R"({"error": "ключ"})", ""},
      {R"({"error": ""})", ""},
      {R"({"error": 401})", ""},
      {R"({"error": {"code": "invalid_client"}})", ""},
      {R"({"error": ["invalid_client"]})", ""},
      {R"({"error_description": "invalid_client"})", ""},
  };
  for (const auto& [body, code] : cases) {
    EXPECT_EQ(read_oauth_error(body), code) << body;
  }
  // The limit is 64 characters: the first body holds exactly 64 letters, and the second adds one
  // more before the closing quote, which empties the result.
  const std::string longest(64, 'e');
  EXPECT_EQ(read_oauth_error(R"({"error": ")" + longest + R"("})"), longest);
  EXPECT_EQ(read_oauth_error(R"({"error": ")" + longest + R"(e"})"), "");
  // Bodies that are not JSON, or not an object, give an empty code here, where the other readers
  // would throw.
  for (const char* body : {"", "<html>invalid_client</html>", R"(["invalid_client"])"}) {
    EXPECT_EQ(read_oauth_error(body), "") << body;
  }
}

TrainingChoice choose(std::string_view body) { return choose_training(body, "Intro"); }

TEST(Replies, RepliesOfTheWrongShapeAreRefused) {
  const char* bodies[] = {"", "not json", "[]", R"("text")", "42"};
  for (const char* body : bodies) {
    EXPECT_THROW(read_class_name(body), ReplyError) << body;
    EXPECT_THROW(read_token(body), ReplyError) << body;
    EXPECT_THROW(choose(body), ReplyError) << body;
  }
  // A description must be text: 5 is refused, although a number is accepted as a training's name.
  // An "items" that is not an array is treated like an empty list.
  const std::pair<const char*, const char*> trainings[] = {
      {R"({})", "reply lists no trainings"},
      {R"({"items": []})", "reply lists no trainings"},
      {R"({"items": "x"})", "reply lists no trainings"},
      {R"({"items": [{"name": "Intro"}]})", "the chosen training has no description"},
      {R"({"items": [{"name": "Intro", "description": null}]})",
       "the chosen training's description is not text"},
      {R"({"items": [{"name": "Intro", "description": 5}]})",
       "the chosen training's description is not text"},
  };
  for (const auto& [body, why] : trainings) {
    try {
      choose(body);
      // Reached only when choosing did not throw, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << body;
    } catch (const ReplyError& e) {
      EXPECT_STREQ(e.what(), why) << body;
    }
  }
}

TEST(Replies, TheKeyComesFromTheFirstTrainingThatCarriesTheClassName) {
  struct Case {
    const char* items;
    std::size_t listed;
    std::optional<std::string> name; // of the chosen one
    std::size_t also_carrying;
  };
  // Names match when they contain the class name anywhere. In the last row "Intro" is chosen,
  // "intro 2" and "x-intro" are the 2 also carrying it, and "Other" counts only among the 4
  // listed. Entries without a usable name, even a bare string, are still counted as listed.
  const Case cases[] = {
      {R"([{"name": "Intro to AI", "description": "k=1"}])", 1, "Intro to AI", 0},
      // A platform that ignored the search, or listed another course first.
      {R"([{"name": "Databases", "description": "k=0"}, {"name": "Intro", "description": "k=1"}])",
       2, "Intro", 0},
      {R"([{"name": "Databases", "description": "k=0"}])", 1, std::nullopt, 0},
      {R"([{"description": "k=0"}, "Intro", {"name": ["Intro"]}, {"name": null}])", 4, std::nullopt,
       0},
      // ASCII letters compared without regard to case; other letters as they are.
      {R"([{"name": "ADVANCED INTRO", "description": "k=1"}])", 1, "ADVANCED INTRO", 0},
      {R"([{"name": "Intro", "description": "k=1"}, {"name": "intro 2", "description": "k=2"},
          {"name": "Other", "description": "k=3"}, {"name": "x-intro", "description": "k=4"}])",
       4, "Intro", 2},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"items": )" + std::string(c.items) + "}";
    const TrainingChoice choice = choose(body);
    EXPECT_EQ(choice.listed, c.listed) << c.items;
    EXPECT_EQ(choice.chosen ? std::optional(choice.chosen->name) : std::nullopt, c.name) << c.items;
    EXPECT_EQ(choice.also_carrying, c.also_carrying) << c.items;
    if (choice.chosen) {
      // Trainings that must not be chosen carry another number, so k=1 proves that the description
      // belongs to the chosen entry.
      EXPECT_EQ(choice.chosen->description, "k=1") << c.items;
    }
  }
  // É and é are different byte sequences and are not folded, so nothing is chosen although the
  // ASCII letters would match.
  EXPECT_EQ(
      choose_training(R"({"items": [{"name": "ÉCOLE", "description": "k=1"}]})", "école").chosen,
      std::nullopt);
  EXPECT_EQ(
      choose_training(R"({"items": [{"name": 2024, "description": "k=1"}]})", "202").chosen->name,
      "2024");
}

// Each reader, as a call that either gives a value or throws.
const std::pair<const char*, void (*)(std::string_view)> readers[] = {
    {"read_class_id", [](std::string_view body) { read_class_id(body); }},
    {"read_class_name", [](std::string_view body) { read_class_name(body); }},
    {"read_token", [](std::string_view body) { read_token(body); }},
    {"choose_training", [](std::string_view body) { choose(body); }},
};

// The message of the ReplyError that reading the body ends with, or nothing.
std::optional<std::string> refusal(void (*read)(std::string_view), std::string_view body) {
  // This catches NotJson as well, so a message from here does not say which kind of refusal it
  // was; not_json answers that.
  try {
    read(body);
    return std::nullopt;
  } catch (const ReplyError& e) {
    return e.what();
  }
}

// The client treats a body that is not JSON apart from JSON of another shape.
TEST(Replies, NotJsonIsToldApartFromJsonOfAnotherShape) {
  for (const auto& [name, read] : readers) {
    for (const char* body : {"", "<html>sk-secret</html>", R"({"name": 1e400})"}) {
      EXPECT_TRUE(not_json(read, body)) << name << " on " << body;
    }
    // Both checks are needed, because not_json is also empty when a reader returns a value; the
    // second proves that the body was refused.
    for (const char* body : {"[]", R"("text")", "42"}) {
      EXPECT_FALSE(not_json(read, body)) << name << " on " << body;
      EXPECT_TRUE(refusal(read, body)) << name << " on " << body;
    }
  }
}

TEST(Replies, ValuesThatAreNotTextOrNumbersAreRefused) {
  // The functions are taken from the readers table by position, 0 being the class id and 2 the
  // token, so reordering that table would pair members with the wrong reader.
  const std::pair<const char*, void (*)(std::string_view)> members[] = {
      {"class-id", readers[0].second},
      {"access_token", readers[2].second},
      {"token_type", readers[2].second},
      {"expires_in", readers[2].second},
  };
  for (const auto& [member, read] : members) {
    std::vector<const char*> values = {"true", R"(["sk-secret"])", R"({"k": "sk-secret"})",
                                       "[[[[1]]]]"};
    // An empty or false class id only means there is none (see ClassId).
    if (std::string_view(member) != "class-id") values.insert(values.end(), {"false", "[]", "{}"});
    for (const char* value : values) {
      const std::string body = R"({")" + std::string(member) + R"(": )" + value + "}";
      // The message names the member but not its value, so sk-secret in the body does not reach
      // it.
      EXPECT_EQ(refusal(read, body), '"' + std::string(member) + "\" is not text or a number")
          << body;
    }
  }
}

// A body nested `depth` deep: arrays, or objects whose only member is "items".
std::string nested(std::size_t depth, std::string_view inner, bool objects = false,
                   bool closed = true) {
  // With depth 2 and "1" inside, arrays give [[1]] and objects give {"items": {"items": 1}}.
  // Leaving it unclosed drops the closing characters, as in a body cut short.
  std::string open = objects ? R"({"items": )" : "[";
  std::string text;
  text.reserve(depth * (open.size() + 1) + inner.size());
  for (std::size_t i = 0; i < depth; ++i)
    text += open;
  text += inner;
  if (closed) text.append(depth, objects ? '}' : ']');
  return text;
}

// A reader that recursed once for each level could exhaust the stack on such bodies. The unclosed
// ones get the nesting message and not a parse error, so the limit takes effect before the end of
// the text is reached.
TEST(Replies, DeepNestingIsRefusedWithoutGoingDeep) {
  constexpr std::size_t deep = 100000;
  // The depth sits in different places: around the wanted members, inside one, and after members
  // that could already have been read. An array at the top also gets this message ahead of the one
  // about its shape.
  const std::string bodies[] = {
      nested(deep, "1"),
      nested(deep, "", false, false),
      nested(deep, R"({"class-id": "c", "name": "n", "access_token": "t"})", true),
      nested(deep, "", true, false),
      R"({"class-id": )" + nested(deep, "1") + "}",
      R"({"name": "n", "access_token": "t", "x": )" + nested(deep, "", true, false),
      R"({"items": [{"name": "Intro", "description": "k=v", "x": )" + nested(deep, "") + "}]}",
      std::string(4 << 20, '['), // a whole reply's worth
  };
  for (const auto& [name, read] : readers) {
    for (const auto& body : bodies) {
      EXPECT_EQ(refusal(read, body), "reply is nested too deeply")
          << name << " on " << body.substr(0, 40);
    }
  }
}

TEST(Replies, NestingUpTo64DeepIsRead) {
  // 64 levels in all, the reply's own object being the first.
  const std::string padding = R"(, "x": )" + nested(63, "");
  EXPECT_EQ(read_class_id(R"({"class-id": "c")" + padding + "}"), "c");
  EXPECT_EQ(read_class_name(R"({"name": "n")" + padding + "}"), "n");
  EXPECT_EQ(read_token(R"({"access_token": "t")" + padding + "}").access_token, "t");
  EXPECT_EQ(choose(R"({"items": [{"name": "Intro", "description": "k=v"}])" + padding + "}")
                .chosen->description,
            "k=v");

  // One array more makes 65 levels with the outer object, the first depth that is refused.
  const std::string deeper = R"({"name": "n", "x": )" + nested(64, "") + "}";
  EXPECT_EQ(refusal(readers[1].second, deeper), "reply is nested too deeply");
}

// The key runs from the first equals sign to the second, or to the end of the text. Masking hides
// everything after the first sign, so "a=b=c" gives key "b" but three stars. With no sign at all
// there is no key and the whole text is masked, while "ends with=" has an empty key.
TEST(Replies, KeyExtractionAndMasking) {
  struct Case {
    std::string desc;
    std::optional<std::string> key;
    std::string masked_desc;
  };
  const Case cases[] = {
      {"OpenAI key=sk-abc", "sk-abc", "OpenAI key=******"},
      {"a=b=c", "b", "a=***"},
      {"=first=second", "first", "=************"},
      {"ends with=", "", "ends with="},
      {"no key here", std::nullopt, "***********"},
      {"OpenAI key: sk-abc", std::nullopt, "******************"},
      {"ключ sk", std::nullopt, "*******"},
      {"", std::nullopt, ""},
      {"k= padded \nline=", " padded \nline", "k=**************"},
      {"k=ключ", "ключ", "k=****"}, // characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_key(c.desc), c.key) << c.desc;
    EXPECT_EQ(mask_description(c.desc), c.masked_desc) << c.desc;
    if (c.key) {
      // This only shows that the mask is made of stars, as it takes the length from the mask
      // itself; the two checks after the loop settle the length.
      EXPECT_EQ(mask_key(*c.key), std::string(mask_key(*c.key).size(), '*'));
      EXPECT_EQ(c.key->empty(), mask_key(*c.key).empty());
    }
  }
  EXPECT_EQ(mask_key("sk-abc"), "******");
  EXPECT_EQ(mask_key("ключ"), "****");
}

TEST(Replies, RetryAfterIsReadAsSecondsOfAnyLengthOrAnHttpDate) {
  using std::chrono::seconds;
  // 1994-11-06 08:49:37 UTC, the date of the examples.
  const auto now = std::chrono::system_clock::time_point(seconds(784111777));
  struct Case {
    std::string value;
    std::optional<std::string> date; // the reply's Date
    std::optional<seconds> wait;
  };
  // Digits are judged by value and not by count, so thirty of them can still mean 5, while a sign
  // or a fraction is refused. A date gives the difference from its starting point: 08:51:07 -
  // 08:49:37 is 90 seconds. If the reply's Date is unreadable, now is used instead, and 10:00:00 -
  // 08:49:37 is 4223. A date in the past means no wait, but an impossible day or hour gives no
  // value.
  const Case cases[] = {
      {"120", {}, seconds(120)},
      {" 7\t", {}, seconds(7)},
      {"0", {}, seconds(0)},
      {"000000000000000000000000000005", {}, seconds(5)},
      // Larger than any integer, or than any deadline: the ceiling.
      {"99999999999999999999", {}, retry_after_ceiling},
      {std::string(5000, '9'), {}, retry_after_ceiling},
      {"1000000001", {}, retry_after_ceiling},
      {"-1", {}, std::nullopt},
      {"1.5", {}, std::nullopt},
      {"+30", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"soon", {}, std::nullopt},
      // The three forms of a date, counted from now ...
      {"Sun, 06 Nov 1994 08:51:07 GMT", {}, seconds(90)},
      {"Sunday, 06-Nov-94 08:51:07 GMT", {}, seconds(90)},
      {"Sun Nov  6 08:51:07 1994", {}, seconds(90)},
      {"sun, 06 nov 1994 09:49:37 gmt", {}, seconds(3600)},
      // ... or from the reply's own Date, whatever this VM's clock says.
      {"Sun, 06 Nov 1994 10:00:00 GMT", "Sun, 06 Nov 1994 09:59:00 GMT", seconds(60)},
      {"Sun, 06 Nov 1994 10:00:00 GMT", "not a date", seconds(4223)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", {}, seconds(0)},
      {"Thu, 01 Jan 2099 00:00:00 GMT", {}, retry_after_ceiling},
      {"Sun, 31 Feb 1994 08:49:37 GMT", {}, std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", {}, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT tomorrow", {}, std::nullopt},
      {"Sun, 06 Nov 1994", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The clock is passed in, so the results do not depend on when the test runs.
    EXPECT_EQ(read_retry_after(c.value, c.date, now), c.wait) << c.value.substr(0, 40);
  }
}

} // namespace
} // namespace quorvane::replies
