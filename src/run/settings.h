#pragma once

#include "platform/retry_policy.h"
#include "run/unit_credentials.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane {

// Looks an environment variable up: its value (possibly empty), or nothing
// when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Why the settings cannot be used.
struct SettingsError {
  std::string message; // names the file and the setting, never a value
  // Not set up yet rather than wrong: the file does not exist, or a value in
  // use still holds the placeholder. The units skip their run then.
  bool not_ready = false;
};

// What a setting's value must be.
enum class SettingType {
  address, // a string: https:// and a host (with a port if need be), no path
  text,    // a string
  path,    // a string naming a file
  seconds, // a whole number of seconds, from the row's minimum to its maximum
};

// Whether the settings file must hold a setting.
enum class SettingNeed {
  required,
  optional,
  or_environment, // required unless the environment gives the value
};

struct SettingRow {
  std::string_view key;
  SettingType type;
  SettingNeed need;
  std::string_view meaning; // how the admin's guide's table begins its row
  std::int64_t minimum = 0; // seconds only
  std::int64_t maximum = 0;
  std::optional<std::int64_t> default_value = std::nullopt; // when the file has none
};

// Every setting, in the order the documents list them: the parsing takes a
// setting's need and range from here, a key that is not here is a settings
// error, and a test holds the admin's guide's table, the example file and the
// manual page to this one.
inline constexpr auto setting_rows = std::to_array<SettingRow>({
    {"metadata_base", SettingType::address, SettingNeed::required,
     "scheme and host of the VM metadata service"},
    {"v3_api_base", SettingType::address, SettingNeed::required,
     "scheme and host of the platform's v3 REST API"},
    {"v4_api_base", SettingType::address, SettingNeed::required,
     "scheme and host of the platform's v4 API (token endpoint and trainings)"},
    {"default_client_id", SettingType::text, SettingNeed::or_environment,
     "API client id, used when neither the credential client_id nor CLIENT_ID is set"},
    {"default_client_secret", SettingType::text, SettingNeed::or_environment,
     "API client secret, used when neither the credential client_secret nor CLIENT_SECRET is set"},
    {"ca_file", SettingType::path, SettingNeed::optional,
     "a PEM bundle trusted in place of the system's certificate store"},
    // At most a day: past that, a run at boot would still be waiting at the
    // next morning's class; the value is a mistake.
    {"retry_seconds", SettingType::seconds, SettingNeed::optional,
     "how long a run may keep waiting out a busy platform, from its start", 0, 24 * 60 * 60,
     RetryPolicy::default_budget.count()},
});

// Where the platform lives and who we are to it. The program itself carries
// no addresses and no credentials: they all come from here.
struct Settings {
  std::string metadata_base;
  std::string v3_api_base;
  std::string v4_api_base;
  std::optional<std::filesystem::path> ca_file;
  // Each from the first of: the unit's credential, the environment, the file.
  enum class Source { credential, environment, settings_file };
  std::string client_id; // credential client_id, else CLIENT_ID, else default_client_id
  std::string client_secret;
  Source client_id_source = Source::settings_file;
  Source client_secret_source = Source::settings_file;
  // How long a run may spend waiting out a busy platform, from its start; 0: no retries.
  std::chrono::seconds retry_seconds = RetryPolicy::default_budget;

  // Every value shipped with the package holds this; none may reach a request.
  static constexpr const char* placeholder = "REPLACE-WITH-";

  static constexpr const char* default_path = "/etc/quorvane/quorvane.toml";

  // The settings file: $QUORVANE_CONFIG, else the default path.
  static std::filesystem::path locate(const EnvLookup& environment);

  // Reads and checks the settings file, and the credentials of the unit
  // ($CREDENTIALS_DIRECTORY). Returns the settings, or the reason they cannot
  // be used, naming the file and the setting but never a value: a key that
  // is no setting, a setting missing or of the wrong type, an address that
  // is not https://, a value in use that still holds the placeholder, a
  // ca_file or a credential that cannot be used, or, in a run as root, a
  // file that another user may change (trusted_file).
  static std::variant<Settings, SettingsError> load(const std::filesystem::path& file,
                                                    const EnvLookup& environment);

  // The checks of `load` on the file's text and the unit's credentials,
  // without touching the disk.
  static std::variant<Settings, SettingsError> parse(std::string_view text,
                                                     const std::filesystem::path& file,
                                                     const EnvLookup& environment,
                                                     const UnitCredentials& credentials = {});

  // Where the client id or secret in use came from, for an admin's eyes:
  // "the credential client_id", "the environment (CLIENT_ID)", ...
  std::string client_id_origin() const;
  std::string client_secret_origin() const;
};

// The process environment, as an EnvLookup.
std::optional<std::string> process_env(const char* name);

} // namespace quorvane
