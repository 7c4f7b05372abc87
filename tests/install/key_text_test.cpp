#include "install/key_text.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace quorvane {
namespace {

TEST(KeyText, RewritesEveryAssignmentToTheEndOfItsLine) {
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"export OPENAI_API_KEY=\"old\"\n", "export OPENAI_API_KEY=NEW\n"},
      {"# OPENAI_API_KEY=old\n", "# OPENAI_API_KEY=NEW\n"},
      {"MY_OPENAI_API_KEY=old # note\n", "MY_OPENAI_API_KEY=NEW\n"},
      {"OPENAI_API_KEY=a OPENAI_API_KEY=b\n", "OPENAI_API_KEY=NEW\n"},
      {"OPENAI_API_KEY=\nx=1", "OPENAI_API_KEY=NEW\nx=1"},
      {"OPENAI_API_KEY = old\nOPENAI_API_KEY\n", "OPENAI_API_KEY = old\nOPENAI_API_KEY\n"},
      {"a\r\nOPENAI_API_KEY=old\r\nb\rc\r", "a\nOPENAI_API_KEY=NEW\nb\nc\n"},
      {"no assignment\r\n\r\n", "no assignment\n\n"},
      {"OPENAI_API_KEY=old\r", "OPENAI_API_KEY=NEW\n"},
      {"\r\r\n\n", "\n\n\n"},
      {"", ""},
      {"DEFAULT_MODEL=gpt-4\nOPENAI_API_KEY=sk-old\nCHAT_CACHE=1\n",
       "DEFAULT_MODEL=gpt-4\nOPENAI_API_KEY=NEW\nCHAT_CACHE=1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_text::rewrite_assignments(c.before, "NEW"), c.after) << c.before;
  }
  // The key is literal text: nothing in it has a meaning in the replacement.
  EXPECT_EQ(key_text::rewrite_assignments("OPENAI_API_KEY=x\n", "a\\1$&$0"),
            "OPENAI_API_KEY=a\\1$&$0\n");
}

TEST(KeyText, HandlesALongSingleLine) {
  std::string line(10 << 20, 'x');
  line.replace(5 << 20, 15, "OPENAI_API_KEY=");
  const std::string out = key_text::rewrite_assignments(line, "K");
  EXPECT_EQ(out.size(), (5u << 20) + 16);
  EXPECT_TRUE(out.ends_with("OPENAI_API_KEY=K"));
}

TEST(KeyText, KeyCheckAllowsOnlyShortShellInertKeys) {
  using namespace std::string_view_literals;
  const std::string longest(key_text::max_key_length, 'k');
  for (std::string_view ok :
       {"sk-proj-AbC_09"sv, "a.b+c/d:e@f%g"sv, ""sv, std::string_view(longest)}) {
    const auto key = key_text::check_key(ok);
    ASSERT_TRUE(key) << ok.substr(0, 20);
    EXPECT_EQ(key->text(), ok);
  }
  for (std::string_view bad : {"$(reboot)"sv, "`id`"sv, "a;b"sv, "a\nb"sv, "a b"sv, "a\\b"sv,
                               "a&b"sv, "'"sv, "\""sv, "a=b"sv, "ключ"sv, "a\0b"sv}) {
    EXPECT_FALSE(key_text::check_key(bad)) << ::testing::PrintToString(bad);
    EXPECT_EQ(key_text::key_problem(bad), "The key holds characters that are not allowed");
  }
  const std::string too_long = longest + "k";
  EXPECT_FALSE(key_text::check_key(too_long));
  EXPECT_EQ(key_text::key_problem(too_long), "The key is longer than 4096 characters");
}

} // namespace
} // namespace quorvane
