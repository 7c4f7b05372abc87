#include "platform/replies.h"

#include <gtest/gtest.h>

namespace quorvane::replies {
namespace {

TEST(Replies, ClassId) {
  struct Case {
    const char* body;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"class-id": "cls42"})", "cls42"},    {R"({"class-id": 1234, "other": 1})", "1234"},
      {R"({"class-id": true})", "true"},        {R"({"class-id": "null"})", std::nullopt},
      {R"({"class-id": ""})", std::nullopt},    {R"({"class-id": 0})", std::nullopt},
      {R"({"class-id": 0.0})", std::nullopt},   {R"({"class-id": null})", std::nullopt},
      {R"({"class-id": false})", std::nullopt}, {R"({"class-id": []})", std::nullopt},
      {R"({"class-id": {}})", std::nullopt},    {R"({"classid": "cls42"})", std::nullopt},
  };
  for (const auto& c : cases) {
    ClassIdReading reading = read_class_id(c.body);
    EXPECT_EQ(reading.class_id, c.id) << c.body;
    if (!c.id) {
      EXPECT_EQ(reading.error_line, "Error: No valid class-id found in metadata response.")
          << c.body;
    }
  }
}

TEST(Replies, MetadataThatIsNotJsonIsDescribedWithoutQuotingIt) {
  ClassIdReading reading = read_class_id("<html>sk-secret</html>");
  EXPECT_FALSE(reading.class_id);
  EXPECT_TRUE(reading.error_line.starts_with("Error retrieving class-id: parse error at line 1"))
      << reading.error_line;
  EXPECT_EQ(reading.error_line.find("sk-secret"), std::string::npos);
  EXPECT_EQ(reading.error_line.find('<'), std::string::npos);
  EXPECT_THROW(read_class_id(R"(["class-id"])"), ReplyError);

  reading = read_class_id(R"({"class-id": 1e400})");
  EXPECT_FALSE(reading.class_id);
  EXPECT_EQ(reading.error_line, "Error retrieving class-id: number overflow");
}

TEST(Replies, ValuesBecomeText) {
  EXPECT_EQ(read_class_name(R"({"name": "Intro & #1"})"), "Intro & #1");
  EXPECT_EQ(read_class_name(R"({"name": 17})"), "17");
  EXPECT_EQ(read_class_name(R"({"title": "x"})"), "");
  EXPECT_EQ(read_class_name(R"({"name": null})"), "");

  TokenReading token =
      read_token(R"({"access_token": "t", "token_type": "Bearer", "expires_in": 900})");
  EXPECT_EQ(token.access_token, "t");
  EXPECT_EQ(token.token_type, "Bearer");
  EXPECT_EQ(token.expires_in, "900");
  EXPECT_EQ(read_token(R"({"token_type": "Bearer"})").access_token, "");
}

TEST(Replies, RepliesOfTheWrongShapeAreRefused) {
  const char* bodies[] = {"", "not json", "[]", R"("text")", "42"};
  for (const char* body : bodies) {
    EXPECT_THROW(read_class_name(body), ReplyError) << body;
    EXPECT_THROW(read_token(body), ReplyError) << body;
    EXPECT_THROW(read_description(body), ReplyError) << body;
  }
  const char* trainings[] = {
      R"({})",
      R"({"items": []})",
      R"({"items": "x"})",
      R"({"items": [{}]})",
      R"({"items": ["x"]})",
      R"({"items": [{"description": null}]})",
      R"({"items": [{"description": 5}]})",
  };
  for (const char* body : trainings)
    EXPECT_THROW(read_description(body), ReplyError) << body;
}

TEST(Replies, TheFirstTrainingListedIsUsed) {
  EXPECT_EQ(read_description(R"({"items": [{"description": "a=1"}, {"description": "b=2"}]})"),
            "a=1");
}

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
      {"no key here", std::nullopt, "no key here"},
      {"k= padded \nline=", " padded \nline", "k=**************"},
      {"k=ключ", "ключ", "k=****"}, // characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_key(c.desc), c.key) << c.desc;
    EXPECT_EQ(mask_description(c.desc), c.masked_desc) << c.desc;
    if (c.key) {
      EXPECT_EQ(mask_key(*c.key), std::string(mask_key(*c.key).size(), '*'));
      EXPECT_EQ(c.key->empty(), mask_key(*c.key).empty());
    }
  }
  EXPECT_EQ(mask_key("sk-abc"), "******");
  EXPECT_EQ(mask_key("ключ"), "****");
}

} // namespace
} // namespace quorvane::replies
