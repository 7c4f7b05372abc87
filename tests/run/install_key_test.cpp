#include "run/install_key.h"

#include "platform/platform_hold.h"

#include "support/standin_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>

namespace quorvane {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::StandinServer;
using testing::TempDir;
using testing::write_text;

// The run's own decisions, against the stand-in platform and target files of
// the test's own: what the platform's replies and the files lead to.
class InstallKeyTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server = std::make_unique<StandinServer>(); }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    // The server outlives each test, so its script is reset here. The checks that requests() is
    // empty also rely on this dropping what earlier tests asked.
    server->script();
    // With retry_seconds = 0 a refused request is not retried, so the scripted failures end the
    // run without waiting.
    write_text(settings, "metadata_base = \"" + server->base() + "\"\nv3_api_base = \"" +
                             server->base() + "\"\nv4_api_base = \"" + server->base() +
                             "\"\nca_file = \"" + server->ca_file().string() +
                             "\"\ndefault_client_id = \"id\"\ndefault_client_secret = \"s\"\n"
                             "retry_seconds = 0\n");
    write_text(dir / "rc", "export OPENAI_API_KEY=old\n");
    write_text(dir / "key", "old");
  }

  // The run, silent unless `options` say otherwise, with this test's files.
  ExitStatus run(InstallOptions options = {.dialogs = false}) {
    // The run sees the settings path and what a test puts in `environment`; any other name is
    // unset, whatever the real process has. The lambda holds `this`, so it must not be used after
    // the fixture is gone.
    options.environment = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "QUORVANE_CONFIG") return settings.string();
      if (auto it = environment.find(name); it != environment.end()) return it->second;
      return std::nullopt;
    };
    options.targets = targets;
    std::optional<OutcomeRecord> no_outcome;
    return install_key(logger, options, no_outcome);
  }

  std::string last_line() const {
    std::string lines = console.str();
    // Drops the final newline so that rfind finds the break before the last line. The console must
    // already hold text, since pop_back on an empty string is undefined. With a single line rfind
    // gives npos, and npos + 1 wraps to 0, the whole text.
    lines.pop_back();
    return lines.substr(lines.rfind('\n') + 1);
  }

  static json trainings(const std::string& description) {
    // A reply with one training, whose description is the text in which the run looks for key=.
    return {{"json", {{"items", {{{"name", "Intro to AI"}, {"description", description}}}}}}};
  }

  static std::unique_ptr<StandinServer> server;
  // Members are initialised in declaration order: dir must come before the paths built from it, rc
  // and key before targets, and console before logger.
  TempDir dir;
  const std::filesystem::path settings = dir / "quorvane.toml";
  const std::string rc = (dir / "rc").string(), key = (dir / "key").string();
  const std::array<TargetFile, 2> targets{
      {{rc, KeyWriting::assignments}, {key, KeyWriting::whole_file}}};
  std::map<std::string, std::string> environment; // more of the run's environment
  std::ostringstream console;
  Logger logger{dir / "Quorvane.log", console};
};
std::unique_ptr<StandinServer> InstallKeyTest::server;

TEST_F(InstallKeyTest, WritesEveryTargetTheWayTheTableSaysAndEndsWithTheClosingLine) {
  EXPECT_EQ(run(), ExitStatus::done);
  EXPECT_TRUE(console.str().ends_with("\n\nAll listed files have been edited if found, Exiting\n"));
  EXPECT_EQ(read_text(rc), "export OPENAI_API_KEY=sk-standin-key-123\n");
  EXPECT_EQ(read_text(key), "sk-standin-key-123");
}

TEST_F(InstallKeyTest, NothingIsWrittenWithoutAKeyThatCanBeInstalled) {
  struct Case {
    json script;
    std::string last_line;
  };
  // Each script makes one stage fail, and both files must keep their old text. A missing key= and
  // an empty one end with the same message; 4097 characters is one past the limit.
  const Case cases[] = {
      {{{"metadata", {{"status", 404}}}}, "Error retrieving class-id: HTTP 404"},
      {{{"class", {{"json", {{"name", ""}}}}}},
       "Error: class lookup failed: the reply named no class"},
      {{{"token", {{"status", 401}}}}, "Error: the token endpoint answered HTTP 401"},
      {{{"trainings", trainings("no key here")}}, "No key provided in VM metadata"},
      {{{"trainings", trainings("key=")}}, "No key provided in VM metadata"},
      {{{"trainings", trainings("key=$(reboot)")}},
       "Error: The key holds characters that are not allowed; nothing was installed."},
      {{{"trainings", trainings("key=" + std::string(4097, 'k'))}},
       "Error: The key is longer than 4096 characters; nothing was installed."},
  };
  for (const auto& c : cases) {
    server->script(c.script);
    console.str("");
    EXPECT_EQ(run(), ExitStatus::no_key) << c.script;
    EXPECT_EQ(last_line(), c.last_line) << c.script;
    EXPECT_EQ(read_text(rc), "export OPENAI_API_KEY=old\n");
    EXPECT_EQ(read_text(key), "old");
  }
}

TEST_F(InstallKeyTest, SettingsThatCannotBeUsedEndTheRunBeforeAnyRequest) {
  // QUORVANE_CONFIG still names the removed file, so the run has a path but nothing to read.
  std::filesystem::remove(settings);
  EXPECT_EQ(run(), ExitStatus::bad_settings);
  EXPECT_TRUE(last_line().starts_with("Error: settings file " + settings.string())) << last_line();
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(InstallKeyTest, ACheckWritesNothingAndAskedForDialogsAsRootNoRequestIsMade) {
  // Dialogs are asked for here too, yet a check ends as done even for root, for whom the same wish
  // without a check throws below.
  EXPECT_EQ(run({.dialogs = true, .check = true}), ExitStatus::done);
  EXPECT_EQ(last_line(), ": Would insert OpenAI key into file " + key);
  EXPECT_EQ(read_text(rc), "export OPENAI_API_KEY=old\n");

  // A check says when a kept hold ends, and asks all the same.
  TempDir state;
  ASSERT_TRUE(PlatformHold(state.path).keep(std::chrono::hours(2), std::chrono::seconds(7200)));
  environment = {{"STATE_DIRECTORY", state.path.string()}};
  console.str("");
  EXPECT_EQ(run({.dialogs = false, .check = true}), ExitStatus::done);
  // The end time depends on the clock, so the pattern fixes only its shape. The class name line
  // right after the warning shows that the check went on to ask the platform.
  EXPECT_TRUE(std::regex_search(
      console.str(), std::regex("\nWarning: the units' runs ask the platform nothing before "
                                "20[0-9-]{8}T[0-9:]{8}Z: it asked an earlier run to wait 7200 s\n"
                                ": Class name pulled")))
      << console.str();
  // A check must leave the hold in place for the units' runs.
  EXPECT_TRUE(PlatformHold(state.path).read());
  environment.clear();

  // The refusal concerns root alone, so for other users the test ends here.
  if (geteuid() != 0) return;
  server->script();
  EXPECT_THROW(run({.dialogs = true}), std::runtime_error);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(InstallKeyTest, ASecretFromAUnitsEnvironmentIsWarnedOfAndACheckSaysWhereEachCameFrom) {
  const std::string warning =
      "Warning: the client secret comes from the environment (CLIENT_SECRET), which any local "
      "user can read from this unit (systemctl show); give it to the unit as the credential "
      "client_secret instead (LoadCredentialEncrypted= or LoadCredential=)\n";
  std::filesystem::create_directory(dir / "credentials");
  write_text(dir / "credentials/client_secret", "s\n");
  const std::string credentials = (dir / "credentials").string();
  struct Case {
    std::map<std::string, std::string> environment;
    bool check;
    std::string first_lines;
  };
  // systemd sets INVOCATION_ID for a unit's processes, which is how a unit's run is told from one
  // by hand. The warning needs that and a secret taken from the environment; with a credential
  // present as well, none is expected. A check prints where each value came from ahead of the
  // warning.
  const Case cases[] = {
      {{{"INVOCATION_ID", "1"}, {"CLIENT_SECRET", "s"}}, false, warning},
      // By hand, the environment is the admin's own.
      {{{"CLIENT_SECRET", "s"}}, false, ": Class name"},
      {{{"INVOCATION_ID", "1"}, {"CLIENT_SECRET", "s"}, {"CREDENTIALS_DIRECTORY", credentials}},
       false,
       ": Class name"},
      {{{"INVOCATION_ID", "1"}, {"CLIENT_SECRET", "s"}},
       true,
       ": Client id taken from the settings file (default_client_id)\n"
       ": Client secret taken from the environment (CLIENT_SECRET)\n" +
           warning},
      {{{"CREDENTIALS_DIRECTORY", credentials}},
       true,
       ": Client id taken from the settings file (default_client_id)\n"
       ": Client secret taken from the credential client_secret\n: Class name"},
  };
  for (const auto& c : cases) {
    environment = c.environment;
    console.str("");
    EXPECT_EQ(run({.dialogs = false, .check = c.check}), ExitStatus::done);
    // Matching from the start also proves absence: if ": Class name" comes first, no warning was
    // printed before it.
    EXPECT_TRUE(console.str().starts_with(c.first_lines)) << console.str();
  }
}

TEST_F(InstallKeyTest, ATargetLeftAloneEndsWithItsOwnStatusAfterTheClosingLine) {
  write_text(dir / "key", std::string((1 << 20) + 1, 'x')); // over the editor's limit
  EXPECT_EQ(run(), ExitStatus::left_alone);
  EXPECT_EQ(last_line(), "All listed files have been edited if found, Exiting");
  // One refused target does not stop the other from being written; the closing line stays the
  // same, and the exit status tells the difference.
  EXPECT_EQ(read_text(rc), "export OPENAI_API_KEY=sk-standin-key-123\n");
}

} // namespace
} // namespace quorvane
