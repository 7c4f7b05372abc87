#include "run/settings.h"
#include "platform/ca_bundle.h"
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

namespace quorvane {
namespace {

using Result = std::variant<Settings, SettingsError>;

// A settings file is a few hundred bytes; anything past this is no settings file.
constexpr std::size_t max_settings_size = 1 << 20;

// Reads a whole file; nothing (and the reason in `why`) when it cannot be
// read. `missing` tells a file that is not there from one that fails.
std::optional<std::string> read_file(const std::filesystem::path& file, std::string& why,
                                     bool& missing) {
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in) {
    missing = errno == ENOENT;
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  if (const auto error = fd_io::read_whole(in.get(), text, max_settings_size)) {
    why = error.message();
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
                       const EnvLookup& environment) {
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
  // `in_use`: the value reaches a request, so a placeholder in it is an error.
  auto text_setting = [&](const char* key, bool in_use) -> std::optional<std::string> {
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
      placeholder_in_use = true;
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
  auto credential = [&](const char* variable, const char* key) {
    auto from_env = environment(variable); // set, even if empty, it wins
    auto from_settings = text_setting(key, !from_env);
    if (from_env) return *from_env;
    if (!from_settings && error.empty()) {
      error = where + key + " is missing and " + variable + " is not set";
    }
    return from_settings.value_or("");
  };

  settings.metadata_base = address("metadata_base");
  settings.v3_api_base = address("v3_api_base");
  settings.v4_api_base = address("v4_api_base");
  if (auto ca = text_setting("ca_file", false)) settings.ca_file = *ca;
  if (auto retry = seconds_setting("retry_seconds")) settings.retry_seconds = *retry;
  settings.client_id = credential("CLIENT_ID", "default_client_id");
  settings.client_secret = credential("CLIENT_SECRET", "default_client_secret");
  settings.client_secret_from_file = !environment("CLIENT_SECRET");
  if (!error.empty()) return SettingsError{error, placeholder_in_use};
  return settings;
}

Result Settings::load(const std::filesystem::path& file, const EnvLookup& environment) {
  std::string why;
  bool missing = false;
  auto text = read_file(file, why, missing);
  if (!text)
    return SettingsError{"settings file " + file.string() + " cannot be read: " + why, missing};

  Result result = parse(*text, file, environment);
  // Whatever is wrong with it, before any request: a bundle that trusts
  // nothing would otherwise fail each request as if the platform were at fault.
  if (auto* settings = std::get_if<Settings>(&result); settings && settings->ca_file) {
    if (auto why_not = ca_bundle::why_unusable(*settings->ca_file)) {
      return SettingsError{"settings file " + file.string() + ": ca_file " +
                           settings->ca_file->string() + " " + *why_not};
    }
  }
  return result;
}

} // namespace quorvane
