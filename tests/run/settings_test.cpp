/*
 * Checks how settings are put together from TOML text, an environment lookup and the unit's
 * credentials, and what is said when they cannot be. Most tests start from one complete text, take
 * a line out with without() or add one, and hand it to Settings::parse(). Settings::load() adds
 * the file itself, the ca_file bundle and the credentials directory, so its test works on real
 * files. The result is either Settings or a SettingsError, whose not_ready flag tells a set-up
 * still to come from a mistake.
 */
#include "run/settings.h"

#include "support/temp_dir.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

using testing::TempDir;
using testing::test_ca_pem;
using testing::write_text;

// Complete on its own: ca_file and retry_seconds may be left out. It opens no table, so a key
// appended by a test is still a top-level setting. A case has to remove a key before adding it
// again, since TOML allows no key twice.
const std::string valid = R"(
metadata_base = "https://metadata.example"
v3_api_base = "https://v3.example"
v4_api_base = "https://v4.example"
default_client_id = "id-from-file"
default_client_secret = "secret-from-file"
)";

// Takes the place of the process environment, so a test need not change the real one. The lambda
// holds its own copy of the map and can outlive the argument. An unset name gives nullopt while
// one set to the empty string gives that string, and the precedence tests depend on the
// difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

// Drops the lines that start with the key and a space, which is how valid writes its settings. The
// space matters: without it a key would also take out longer names that begin with it. A key that
// is not found leaves the lines as they were.
std::string without(const std::string& text, const std::string& key) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key + " ")) out += line + "\n";
  }
  return out;
}

TEST(Settings, CredentialsComeFromTheUnitThenTheEnvironmentEvenWhenEmptyThenTheFile) {
  using Source = Settings::Source;
  struct Case {
    std::string text;
    // The id comes first, then the secret, each optional. A third member, left at its default
    // here, is used further down for credentials still to come.
    UnitCredentials unit;
    std::map<std::string, std::string> env;
    std::string id, secret;
    Source id_source, secret_source;
  };
  // The second row shows that a variable set to nothing still counts as set: the id is empty and
  // comes from the environment. The third row fills all three places, and the unit's values win.
  const Case cases[] = {
      {valid,
       {},
       {},
       "id-from-file",
       "secret-from-file",
       Source::settings_file,
       Source::settings_file},
      {without(valid, "default_client_secret"),
       {},
       {{"CLIENT_ID", ""}, {"CLIENT_SECRET", "env-secret"}},
       "",
       "env-secret",
       Source::environment,
       Source::environment},
      {valid,
       {"unit-id", "unit-secret"},
       {{"CLIENT_ID", "env-id"}, {"CLIENT_SECRET", "env-secret"}},
       "unit-id",
       "unit-secret",
       Source::credential,
       Source::credential},
      // Each credential on its own: the unit gives the secret, the id comes from further down.
      {valid,
       {std::nullopt, "unit-secret"},
       {},
       "id-from-file",
       "unit-secret",
       Source::settings_file,
       Source::credential},
      {without(without(valid, "default_client_id"), "default_client_secret"),
       {"unit-id", std::nullopt},
       {{"CLIENT_SECRET", "env-secret"}},
       "unit-id",
       "env-secret",
       Source::credential,
       Source::environment},
  };
  for (const auto& c : cases) {
    auto settings = std::get<Settings>(Settings::parse(c.text, "q.toml", env_of(c.env), c.unit));
    EXPECT_EQ(std::tie(settings.client_id, settings.client_secret), std::tie(c.id, c.secret));
    EXPECT_EQ(settings.client_id_source, c.id_source) << c.id;
    EXPECT_EQ(settings.client_secret_source, c.secret_source) << c.id;
    EXPECT_EQ(settings.v4_api_base, "https://v4.example");
    EXPECT_FALSE(settings.ca_file);
  }
  // What --check says of them: where each came from, never its value.
  auto settings = std::get<Settings>(Settings::parse(valid, "q.toml", env_of({{"CLIENT_ID", "e"}}),
                                                     {std::nullopt, "unit-secret"}));
  EXPECT_EQ(settings.client_id_origin(), "the environment (CLIENT_ID)");
  EXPECT_EQ(settings.client_secret_origin(), "the credential client_secret");
  // With no unit or environment value left, the origin names the file's own key, which is
  // default_client_secret and not client_secret.
  settings = std::get<Settings>(Settings::parse(valid, "q.toml", env_of({})));
  EXPECT_EQ(settings.client_secret_origin(), "the settings file (default_client_secret)");
}

TEST(Settings, ErrorsNameTheFileAndTheSettingButNoValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string where = "settings file /etc/q.toml: ";
  // The first text is 16 characters long, so the missing value is reported at column 17. A lone
  // slash after the host and port already counts as a path. 900.0 is refused for its type,
  // although its value is whole.
  const Case cases[] = {
      {"metadata_base = ", where + "not valid TOML (line 1, column 17)"},
      {without(valid, "v4_api_base"), where + "v4_api_base is missing"},
      {without(valid, "v3_api_base") + "v3_api_base = 3\n", where + "v3_api_base is not a string"},
      {without(valid, "metadata_base") + "metadata_base = \"http://m.example\"\n",
       where + "metadata_base does not start with https://"},
      // The requests append their own paths.
      {without(valid, "v3_api_base") + "v3_api_base = \"https://v3.example/api\"\n",
       where + "v3_api_base must be https:// and a host only (with a port if need be), no path"},
      {without(valid, "v4_api_base") + "v4_api_base = \"https://v4.example:8443/\"\n",
       where + "v4_api_base must be https:// and a host only (with a port if need be), no path"},
      {without(valid, "v4_api_base") + "v4_api_base = \"https://v4.example?x#y\"\n",
       where + "v4_api_base must be https:// and a host only (with a port if need be), no path"},
      {without(valid, "metadata_base") + "metadata_base = \"https://\"\n",
       where + "metadata_base must be https:// and a host only (with a port if need be), no path"},
      {without(valid, "default_client_id"),
       where + "default_client_id is missing, and neither the credential client_id nor CLIENT_ID "
               "is set"},
      {without(valid, "default_client_secret"),
       where + "default_client_secret is missing, and neither the credential client_secret nor "
               "CLIENT_SECRET is set"},
      {valid + "ca_file = [1]\n", where + "ca_file is not a string"},
      {valid + "retry_seconds = \"900\"\n", where + "retry_seconds is not a whole number"},
      {valid + "retry_seconds = 900.0\n", where + "retry_seconds is not a whole number"},
      {valid + "retry_seconds = -1\n", where + "retry_seconds must be from 0 to 86400"},
      {valid + "retry_seconds = 86401\n", where + "retry_seconds must be from 0 to 86400"},
  };
  for (const auto& c : cases) {
    // No environment and no credentials are given, so the file is the only source and a missing
    // default is an error.
    auto result = Settings::parse(c.text, "/etc/q.toml", env_of({}));
    ASSERT_TRUE(std::holds_alternative<SettingsError>(result)) << c.text;
    EXPECT_EQ(std::get<SettingsError>(result).message, c.error);
    EXPECT_FALSE(std::get<SettingsError>(result).not_ready) << c.text;
  }
}

TEST(Settings, UnknownKeysAndPlaceholdersInUseAreRefused) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> env;
    std::string error; // "" when the settings are usable
    UnitCredentials unit = {};
  };
  const std::string where = "settings file q.toml: ";
  const std::string secret = "default_client_secret = \"REPLACE-WITH-CLIENT-SECRET\"\n";
  // The key with a line break in it is shown as bad?key, which keeps the message on one line. A
  // placeholder is also found inside a longer value, as in v4.REPLACE-WITH-HOST.example. For the
  // credentials it matters only while the file's value is the one in use: even an empty
  // CLIENT_SECRET puts that aside.
  const Case cases[] = {
      // A misspelt key is named, even when the key it stands for is there too.
      {valid + "default_client_secert = \"s3cr3t\"\n",
       {},
       where + "unknown setting default_client_secert"},
      {valid + "[v4_api_base_extra]\nx = 1\n", {}, where + "unknown setting v4_api_base_extra"},
      {valid + "\"bad\\nkey\" = 1\n", {}, where + "unknown setting bad?key"},
      {without(valid, "metadata_base") + "metadata_base = \"https://REPLACE-WITH-METADATA-HOST\"\n",
       {{"CLIENT_ID", "i"}, {"CLIENT_SECRET", "s"}},
       where + "metadata_base still holds the placeholder REPLACE-WITH-..."},
      {without(valid, "v4_api_base") + "v4_api_base = \"https://v4.REPLACE-WITH-HOST.example\"\n",
       {},
       where + "v4_api_base still holds the placeholder REPLACE-WITH-..."},
      {without(valid, "default_client_id") + "default_client_id = \"REPLACE-WITH-CLIENT-ID\"\n",
       {},
       where + "default_client_id still holds the placeholder REPLACE-WITH-..."},
      {without(valid, "default_client_secret") + secret,
       {},
       where + "default_client_secret still holds the placeholder REPLACE-WITH-..."},
      // Credentials from the environment leave the file's defaults unused.
      {without(valid, "default_client_secret") + secret, {{"CLIENT_SECRET", ""}}, ""},
      {without(valid, "default_client_secret") + secret, {}, "", {std::nullopt, "unit-secret"}},
      {without(without(valid, "default_client_id"), "default_client_secret") + secret +
           "default_client_id = \"REPLACE-WITH-CLIENT-ID\"\n",
       {{"CLIENT_ID", "i"}, {"CLIENT_SECRET", "s"}},
       ""},
      // ca_file is read as a file: a placeholder there fails as a missing file.
      {valid + "ca_file = \"/etc/REPLACE-WITH-CA.pem\"\n", {}, ""},
  };
  for (const auto& c : cases) {
    auto result = Settings::parse(c.text, "q.toml", env_of(c.env), c.unit);
    const auto* problem = std::get_if<SettingsError>(&result);
    const std::string error = problem ? problem->message : "";
    EXPECT_EQ(error, c.error) << c.text;
    // A placeholder in use means "not set up yet"; a misspelt key is a mistake.
    EXPECT_EQ(problem && problem->not_ready, error.find("placeholder") != std::string::npos)
        << c.text;
    // s3cr3t is the value behind the misspelt key: the message may name the key but not quote what
    // it holds.
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
  }
  // Credentials that systemd has not set up yet (at ExecCondition=) may replace the file's: the
  // run starts, and says so if they do not.
  auto pending = Settings::parse(without(valid, "default_client_secret") + secret, "q.toml",
                                 env_of({}), {std::nullopt, std::nullopt, true});
  ASSERT_TRUE(std::holds_alternative<SettingsError>(pending));
  // The message is the same as for a placeholder that means not set up yet; only the flag differs,
  // because the true passed above marks the credentials as pending.
  EXPECT_EQ(std::get<SettingsError>(pending).message,
            where + "default_client_secret still holds the placeholder REPLACE-WITH-...");
  EXPECT_FALSE(std::get<SettingsError>(pending).not_ready);
}

TEST(Settings, RetrySecondsDefaultsToAQuarterOfAnHourAndZeroTurnsRetriesOff) {
  struct Case {
    std::string text;
    std::chrono::seconds retry_seconds;
  };
  // Both ends of the range are allowed: 0 and 86400 pass here, while -1 and 86401 are refused in
  // the error table.
  const Case cases[] = {
      {valid, std::chrono::seconds(900)},
      {valid + "retry_seconds = 0\n", std::chrono::seconds(0)},
      {valid + "retry_seconds = 86400\n", std::chrono::seconds(86400)},
  };
  for (const auto& c : cases) {
    auto result = Settings::parse(c.text, "q.toml", env_of({}));
    ASSERT_TRUE(std::holds_alternative<Settings>(result)) << c.text;
    EXPECT_EQ(std::get<Settings>(result).retry_seconds, c.retry_seconds) << c.text;
  }
}

TEST(Settings, ParseErrorsDoNotQuoteTheFile) {
  // The stray word after the closing quote makes the line invalid, so the parser stops right
  // beside the secret, where a message quoting the source would give it away.
  auto result = Settings::parse("default_client_secret = \"s3cr3t\" junk\n", "q.toml", env_of({}));
  ASSERT_TRUE(std::holds_alternative<SettingsError>(result));
  EXPECT_EQ(std::get<SettingsError>(result).message.find("s3cr3t"), std::string::npos);
}

// The steps share one directory and rewrite q.toml and ca.pem as they go, so their order counts: a
// step moved elsewhere would meet other contents.
TEST(Settings, LoadChecksTheFileAndTheCaBundle) {
  TempDir dir;
  // The message, and whether it means "not set up yet".
  auto error_of = [](const std::variant<Settings, SettingsError>& r) {
    // Flattens both kinds of result into one pair, with an empty message and false for usable
    // settings, so that one comparison covers message and flag.
    const auto* error = std::get_if<SettingsError>(&r);
    return error ? std::pair(error->message, error->not_ready) : std::pair(std::string(), false);
  };
  const auto file = dir / "q.toml";
  // A file that does not exist is the one read failure here that means not set up yet; the
  // directory and the FIFO below give false.
  EXPECT_EQ(
      error_of(Settings::load(file, env_of({}))),
      std::pair("settings file " + file.string() + " cannot be read: No such file or directory",
                true));

  // Whatever is wrong with the bundle (ca_bundle's own table has the rest), it is named.
  write_text(file, valid + "ca_file = \"" + (dir / "ca.pem").string() + "\"\n");
  write_text(dir / "ca.pem", "");
  EXPECT_EQ(error_of(Settings::load(file, env_of({}))),
            std::pair("settings file " + file.string() + ": ca_file " + (dir / "ca.pem").string() +
                          " holds no PEM certificate (a DER file must be converted to PEM)",
                      false));

  write_text(dir / "ca.pem", test_ca_pem);
  auto loaded = Settings::load(file, env_of({}));
  ASSERT_TRUE(std::holds_alternative<Settings>(loaded)) << error_of(loaded).first;
  EXPECT_EQ(std::get<Settings>(loaded).ca_file, dir / "ca.pem");

  // There, but not readable as settings: a mistake, not a set-up still to come.
  std::filesystem::create_directory(dir / "dir.toml");
  EXPECT_EQ(
      error_of(Settings::load(dir / "dir.toml", env_of({}))),
      std::pair("settings file " + (dir / "dir.toml").string() + " cannot be read: Is a directory",
                false));
  // Opening a FIFO to read normally waits for a writer. None comes here, so a load() that simply
  // opened the file would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  EXPECT_EQ(error_of(Settings::load(dir / "fifo.toml", env_of({}))),
            std::pair("settings file " + (dir / "fifo.toml").string() +
                          " cannot be read: it is not a regular file",
                      false));

  // The unit's credentials are read from their directory, ahead of the rest.
  std::filesystem::create_directory(dir / "credentials");
  // The line break at the end of the file is not part of the secret: the value expected below is
  // unit-secret without it.
  write_text(dir / "credentials/client_secret", "unit-secret\n");
  loaded = Settings::load(file, env_of({{"CREDENTIALS_DIRECTORY", (dir / "credentials").string()},
                                        {"CLIENT_SECRET", "env-secret"}}));
  ASSERT_TRUE(std::holds_alternative<Settings>(loaded)) << error_of(loaded).first;
  EXPECT_EQ(std::get<Settings>(loaded).client_secret, "unit-secret");
  // Empty is an error for a credential file, unlike an empty CLIENT_SECRET, which counts as a
  // value. load() does not fall back to the secret in q.toml either.
  write_text(dir / "credentials/client_secret", "");
  EXPECT_EQ(
      error_of(Settings::load(file,
                              env_of({{"CREDENTIALS_DIRECTORY", (dir / "credentials").string()}}))),
      std::pair("credential " + (dir / "credentials/client_secret").string() + " is empty", false));
  // At a unit's ExecCondition=, systemd 257 names no credentials directory at all: a placeholder
  // secret may still be replaced by the run's, as when 252 names one that is not there yet.
  write_text(file, without(valid, "default_client_secret") +
                       "default_client_secret = \"REPLACE-WITH-CLIENT-SECRET\"\n");
  const std::string in_unit = "INVOCATION_ID", not_there = (dir / "not-there").string();
  // Without INVOCATION_ID, which systemd sets for a unit's processes, the placeholder means not
  // set up yet. With it the flag is false, whether CREDENTIALS_DIRECTORY is unset or names a path
  // that does not exist.
  const std::pair<std::map<std::string, std::string>, bool> rows[] = {
      {{}, true},
      {{{in_unit, "1"}}, false},
      {{{in_unit, "1"}, {"CREDENTIALS_DIRECTORY", not_there}}, false}};
  for (const auto& [env, not_ready] : rows) {
    EXPECT_EQ(error_of(Settings::load(file, env_of(env))),
              std::pair("settings file " + file.string() +
                            ": default_client_secret still holds the placeholder REPLACE-WITH-...",
                        not_ready))
        << env.size();
  }
  // Puts back usable credentials and the good bundle, so that what the steps below change is a
  // link, an owner or a mode.
  write_text(file, valid + "ca_file = \"" + (dir / "ca.pem").string() + "\"\n");

  // As root, the one rule (trusted_file's table) holds for the file and for ca_file.
  if (::geteuid() != 0) return;
  // libcurl reads ca_file by the name that was checked, not through a link.
  std::filesystem::create_symlink(dir / "ca.pem", dir / "link.pem");
  write_text(file, valid + "ca_file = \"" + (dir / "link.pem").string() + "\"\n");
  loaded = Settings::load(file, env_of({}));
  ASSERT_TRUE(std::holds_alternative<Settings>(loaded)) << error_of(loaded).first;
  // The setting holds the link's target, so a link pointed elsewhere after the check does not
  // change the name that libcurl gets.
  EXPECT_EQ(std::get<Settings>(loaded).ca_file, dir / "ca.pem");
  write_text(file, valid + "ca_file = \"" + (dir / "ca.pem").string() + "\"\n");
  // 4242 is simply a uid other than root's. Giving a file away takes root's rights, one more
  // reason why this part is left out for other users.
  ASSERT_EQ(::chown((dir / "ca.pem").c_str(), 4242, 4242), 0);
  EXPECT_EQ(error_of(Settings::load(file, env_of({}))).first,
            "settings file " + file.string() + ": ca_file " + (dir / "ca.pem").string() +
                " is owned by uid 4242, and a run as root trusts only root's files (chown root " +
                (dir / "ca.pem").string() + ")");
  // ca.pem still belongs to uid 4242 here, yet the error is about q.toml: the settings file is
  // checked before the bundle it names.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_EQ(error_of(Settings::load(file, env_of({}))),
            std::pair("settings file " + file.string() +
                          " can be written by group or others, and a run as root trusts no such "
                          "file (chmod go-w " +
                          file.string() + ")",
                      false));
}

TEST(Settings, LocatedThroughTheEnvironmentElseUnderEtc) {
  // The variable holds the full path of the file and replaces the default whole, file name
  // included.
  EXPECT_EQ(Settings::locate(env_of({{"QUORVANE_CONFIG", "/tmp/q.toml"}})), "/tmp/q.toml");
  EXPECT_EQ(Settings::locate(env_of({})), "/etc/quorvane/quorvane.toml");
}

} // namespace
} // namespace quorvane
