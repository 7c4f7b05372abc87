#include "run/settings.h"
#include "platform/ca_bundle.h"
#include "run/trusted_file.h"
#include "util/fd_io.h"
#include "util/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <toml++/toml.h>
#include <unistd.h>

namespace quorvane {
namespace {

using Result = std::variant<Settings, SettingsError>;

// A settings file is a few hundred bytes; anything past this is no settings file.
constexpr std::size_t max_settings_size = 1 << 20;

// Reads a whole file; nothing (and why, as the end of a sentence that names
// the file) when it cannot be read or trusted. `missing` tells a file that is
// not there from one that fails.
std::optional<std::string> read_file(const std::filesystem::path& file, trusted_file::Rule rule,
                                     std::string& why, bool& missing) {
  auto opened = trusted_file::open(file, rule);
  if (const auto* refusal = std::get_if<trusted_file::Refusal>(&opened)) {
    missing = refusal->missing;
    why = refusal->why;
    return std::nullopt;
  }
  std::string text;
  if (const auto error =
          fd_io::read_whole(std::get<UniqueFd>(opened).get(), text, max_settings_size)) {
    why = "cannot be read: " + error.message();
    return std::nullopt;
  }
  return text;
}

// The row of a key the parsing reads: every key it reads has one.
const SettingRow& setting(std::string_view key) {
  const auto row = std::ranges::find(setting_rows, key, &SettingRow::key);
  if (row == setting_rows.end()) throw std::logic_error("no row for setting " + std::string(key));
  return *row;
}

// A key as the log may show it: one line, whatever bytes a quoted key holds.
std::string printable(std::string_view key) {
  std::string shown(key);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return shown;
}

// How each credential is named where it may come from.
struct CredentialNames {
  const char* credential; // in $CREDENTIALS_DIRECTORY
  const char* variable;   // in the environment
  const char* key;        // in the settings file
};
constexpr CredentialNames client_id_names{UnitCredentials::client_id_name, "CLIENT_ID",
                                          "default_client_id"};
constexpr CredentialNames client_secret_names{UnitCredentials::client_secret_name, "CLIENT_SECRET",
                                              "default_client_secret"};

std::string origin(Settings::Source source, const CredentialNames& names) {
  switch (source) {
  case Settings::Source::credential:
    return std::string("the credential ") + names.credential;
  case Settings::Source::environment:
    return std::string("the environment (") + names.variable + ")";
  case Settings::Source::settings_file:
    break;
  }
  return std::string("the settings file (") + names.key + ")";
}

} // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::filesystem::path Settings::locate(const EnvLookup& environment) {
  auto configured = environment("QUORVANE_CONFIG");
  return configured && !configured->empty() ? *configured : default_path;
}

Result Settings::parse(std::string_view text, const std::filesystem::path& file,
                       const EnvLookup& environment, const UnitCredentials& credentials) {
  const std::string where = "settings file " + file.string() + ": ";
  toml::table table;
  try {
    table = toml::parse(text, file.string());
  } catch (const toml::parse_error& e) {
    // The parser's own description may quote the offending text, which can
    // be a secret: report the position only.
    const auto& at = e.source().begin;
    return SettingsError{where + "not valid TOML (line " + std::to_string(at.line) + ", column " +
                         std::to_string(at.column) + ")"};
  }

  Settings settings;
  std::string error;
  bool placeholder_in_use = false; // the error found first is a placeholder in use
  // A misspelt key would otherwise leave its setting silently missing, or
  // at its default.
  for (const auto& entry : table) {
    const std::string_view key = entry.first.str();
    if (std::ranges::find(setting_rows, key, &SettingRow::key) == setting_rows.end()) {
      return SettingsError{where + "unknown setting " + printable(key)};
    }
  }
  // `in_use`: the value reaches a request, so a placeholder in it is an error,
  // and one that means "not set up yet" unless the credentials may yet
  // replace it (`maybe_replaced`).
  auto text_setting = [&](const char* key, bool in_use,
                          bool maybe_replaced = false) -> std::optional<std::string> {
    const toml::node* node = table.get(key);
    if (!node) {
      if (setting(key).need == SettingNeed::required && error.empty())
        error = where + key + " is missing";
      return std::nullopt;
    }
    if (!node->is_string()) {
      if (error.empty()) error = where + key + " is not a string";
      return std::nullopt;
    }
    auto value = node->value<std::string>();
    if (in_use && value->find(placeholder) != std::string::npos && error.empty()) {
      error = where + key + " still holds the placeholder " + placeholder + "...";
      placeholder_in_use = !maybe_replaced;
    }
    return value;
  };
  // A whole number of seconds within the row's range.
  auto seconds_setting = [&](const char* key) -> std::optional<std::chrono::seconds> {
    const SettingRow& row = setting(key);
    const toml::node* node = table.get(key);
    if (!node) return std::nullopt;
    const auto seconds = node->value_exact<std::int64_t>();
    if (!seconds) {
      if (error.empty()) error = where + key + " is not a whole number";
    } else if (*seconds < row.minimum || *seconds > row.maximum) {
      if (error.empty())
        error = where + key + " must be from " + std::to_string(row.minimum) + " to " +
                std::to_string(row.maximum);
    } else {
      return std::chrono::seconds(*seconds);
    }
    return std::nullopt;
  };
  auto address = [&](const char* key) {
    auto value = text_setting(key, true);
    // Credentials travel to these services: never over plain HTTP.
    if (value && !value->starts_with("https://") && error.empty()) {
      error = where + key + " does not start with https://";
    }
    // The requests' own paths are appended to it.
    const auto host = value
                          ? std::string_view(*value).substr(std::min<std::size_t>(8, value->size()))
                          : std::string_view("x");
    if ((host.empty() || host.find_first_of("/?#") != std::string_view::npos) && error.empty()) {
      error = where + key + " must be https:// and a host only (with a port if need be), no path";
    }
    return value.value_or("");
  };
  // The unit's credential first, then the variable (set, even if empty, it
  // wins), then the file's default.
  auto credential = [&](const CredentialNames& names, const std::optional<std::string>& from_unit,
                        Source& source) {
    auto from_env = from_unit ? std::nullopt : environment(names.variable);
    auto from_settings =
        text_setting(names.key, !from_unit && !from_env, credentials.not_there_yet);
    source = from_unit  ? Source::credential
             : from_env ? Source::environment
                        : Source::settings_file;
    if (from_unit) return *from_unit;
    if (from_env) return *from_env;
    if (!from_settings && error.empty()) {
      error = where + names.key + " is missing, and neither the credential " + names.credential +
              " nor " + names.variable + " is set";
    }
    return from_settings.value_or("");
  };

  settings.metadata_base = address("metadata_base");
  settings.v3_api_base = address("v3_api_base");
  settings.v4_api_base = address("v4_api_base");
  if (auto ca = text_setting("ca_file", false)) settings.ca_file = *ca;
  if (auto retry = seconds_setting("retry_seconds")) settings.retry_seconds = *retry;
  settings.client_id =
      credential(client_id_names, credentials.client_id, settings.client_id_source);
  settings.client_secret =
      credential(client_secret_names, credentials.client_secret, settings.client_secret_source);
  if (!error.empty()) return SettingsError{error, placeholder_in_use};
  return settings;
}

Result Settings::load(const std::filesystem::path& file, const EnvLookup& environment) {
  const auto rule = trusted_file::rule_for(::geteuid());
  std::string why;
  bool missing = false;
  auto text = read_file(file, rule, why, missing);
  if (!text) return SettingsError{"settings file " + file.string() + " " + why, missing};

  const auto directory = environment("CREDENTIALS_DIRECTORY");
  auto credentials = UnitCredentials::read(directory && !directory->empty()
                                               ? std::optional<std::filesystem::path>(*directory)
                                               : std::nullopt,
                                           rule);
  if (const auto* wrong = std::get_if<std::string>(&credentials)) return SettingsError{*wrong};
  // systemd sets a unit's credentials up only after its ExecCondition= (the
  // --ready check): 252 names a directory that is not there yet, 257 names
  // none. So a unit's process without one may yet be given credentials too.
  if (auto& found = std::get<UnitCredentials>(credentials);
      !(directory && !directory->empty()) && environment("INVOCATION_ID")) {
    found.not_there_yet = true;
  }

  Result result = parse(*text, file, environment, std::get<UnitCredentials>(credentials));
  // Whatever is wrong with it, before any request: a bundle that trusts
  // nothing would otherwise fail each request as if the platform were at fault.
  if (auto* settings = std::get_if<Settings>(&result); settings && settings->ca_file) {
    const std::string where =
        "settings file " + file.string() + ": ca_file " + settings->ca_file->string() + " ";
    auto bundle = trusted_file::open(*settings->ca_file, rule);
    if (const auto* refusal = std::get_if<trusted_file::Refusal>(&bundle)) {
      return SettingsError{where + refusal->why};
    }
    const int fd = std::get<UniqueFd>(bundle).get();
    if (auto why_not = ca_bundle::why_unusable(fd)) return SettingsError{where + *why_not};
    // libcurl opens it again, by name: as root, by the one that only root
    // can point elsewhere, not by a link that another user may change.
    if (auto real = trusted_file::real_path(fd); real && rule == trusted_file::Rule::root_only) {
      settings->ca_file = *real;
    }
  }
  return result;
}

std::string Settings::client_id_origin() const { return origin(client_id_source, client_id_names); }

std::string Settings::client_secret_origin() const {
  return origin(client_secret_source, client_secret_names);
}

} // namespace quorvane
