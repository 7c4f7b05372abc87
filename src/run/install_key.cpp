#include "run/install_key.h"

#include "install/file_editor.h"
#include "install/key_text.h"
#include "platform/cloudshare_client.h"
#include "prompts/tk_popup_manager.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace quorvane {
namespace {

// The settings file holds the client secret: only its owner should read it.
void warn_if_readable(Logger& logger, const std::filesystem::path& file) {
  using std::filesystem::perms;
  std::error_code ignored;
  const perms mode = std::filesystem::status(file, ignored).permissions();
  if (mode != perms::unknown && (mode & (perms::group_read | perms::others_read)) != perms::none) {
    logger.log("Warning: settings file " + file.string() +
               " can be read by group or others; it holds the client secret (chmod 600 " +
               file.string() + ")");
  }
}

// A unit's environment is no place for a secret: systemctl show and the
// unit's D-Bus properties give it to every local user.
void warn_if_in_unit_environment(Logger& logger, const Settings& settings,
                                 const EnvLookup& environment) {
  if (settings.client_secret_source != Settings::Source::environment ||
      !environment("INVOCATION_ID")) {
    return;
  }
  logger.log("Warning: the client secret comes from " + settings.client_secret_origin() +
             ", which any local user can read from this unit (systemctl show); give it to the "
             "unit as the credential " +
             UnitCredentials::client_secret_name +
             " instead (LoadCredentialEncrypted= or LoadCredential=)");
}

// The question's face: none in a silent run or a check, the student's session
// in a login run, else a window of this process's own, which a root process
// never opens: the display's settings are the student's, and they can make
// the toolkit load code of theirs.
TkPopupManager make_popups(const InstallOptions& options, std::optional<LineSocket> session,
                           Logger& logger) {
  const bool dialogs = options.dialogs && !options.check;
  if (dialogs && session) return TkPopupManager(std::move(*session), logger);
  if (dialogs && ::geteuid() == 0) {
    throw std::runtime_error("a run as root opens no dialogs; run with -s for a silent install, "
                             "or use the login set-up (quorvane.socket)");
  }
  return TkPopupManager(dialogs, logger);
}

// "2027-01-04T06:00:00Z": when a time `left` from now ends.
std::string utc_after(std::chrono::milliseconds left) {
  const std::time_t when = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::now() + std::chrono::ceil<std::chrono::seconds>(left));
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

} // namespace

ExitStatus install_key(Logger& logger, const InstallOptions& options,
                       std::optional<OutcomeRecord>& outcome, std::optional<LineSocket> session) {
  const auto settings_file = Settings::locate(options.environment);
  auto loaded = Settings::load(settings_file, options.environment);
  if (auto* why = std::get_if<SettingsError>(&loaded)) {
    logger.log("Error: " + why->message);
    std::cerr << "quorvane: " << why->message << std::endl;
    return ExitStatus::bad_settings;
  }
  const Settings& settings = std::get<Settings>(loaded);
  if (options.check) {
    if (settings.client_secret_source == Settings::Source::settings_file) {
      warn_if_readable(logger, settings_file);
    }
    logger.log(": Client id taken from " + settings.client_id_origin());
    logger.log(": Client secret taken from " + settings.client_secret_origin());
  }
  warn_if_in_unit_environment(logger, settings, options.environment);
  // A unit's runs keep a time the platform asked for past one's deadline,
  // their back-off's level and the class's name for the next, in their state
  // directory; a check keeps and waits for nothing.
  auto state_dir = options.environment("STATE_DIRECTORY");
  if (state_dir && state_dir->empty()) state_dir.reset();
  // The hold the units' runs wait for: a check says so, and a run by hand as
  // root (the admin asks now) does not honour it but clears it once the
  // platform answered.
  const PlatformHold units_hold(
      std::filesystem::path(state_dir.value_or(OutcomeRecord::default_state_dir)));
  const bool clears_hold = !options.check && !state_dir && ::geteuid() == 0;
  if (options.check) {
    if (const auto held = units_hold.read()) {
      logger.log("Warning: the units' runs ask the platform nothing before " +
                 utc_after(held->left) + ": it asked an earlier run to wait " +
                 std::to_string(held->asked.count()) + " s");
    }
  }
  PlatformHold hold(options.check || !state_dir ? std::nullopt
                                                : std::optional<std::filesystem::path>(*state_dir));
  const int level = hold.read_level();
  CloudshareClient client(
      settings.client_id, settings.client_secret, logger,
      {settings.metadata_base, settings.v3_api_base, settings.v4_api_base, settings.ca_file},
      RetryPolicy(settings.retry_seconds, RetryPolicy::Clock::now(), RetryPolicy::system_random(),
                  level),
      CloudshareClient::default_api_limits, std::move(hold));
  FileEditor editor(logger, /*dry_run=*/options.check);
  // With dialogs on, the window system is opened here, before any request.
  TkPopupManager popups = make_popups(options, std::move(session), logger);
  // No key: the platform's part or the course's, for the student's box.
  const auto no_key = [&] {
    if (outcome && client.platform_unreachable()) outcome->note_platform_unreachable();
    return ExitStatus::no_key;
  };

  if (!client.wait_out_hold()) return ExitStatus::no_key; // the client logged why

  auto classid = client.get_class_id();
  if (!classid) return no_key(); // the client logged why

  auto class_name = client.get_class_name(*classid);
  if (!class_name) return no_key();
  if (clears_hold && units_hold.clear()) {
    logger.log(": The platform answered: the units' runs no longer wait for the time it asked an "
               "earlier run to wait");
  }

  auto token = client.get_access_token();
  if (!token) return no_key();

  auto openai_key = client.get_openai_key(*class_name, *token);
  if (!openai_key || openai_key->empty()) {
    logger.log("No key provided in VM metadata");
    return ExitStatus::no_key;
  }

  // Refused before anything is asked or written; the editor takes nothing
  // else.
  const auto safe_key = key_text::check_key(*openai_key);
  if (!safe_key) {
    logger.log("Error: " + key_text::key_problem(*openai_key).value_or("") +
               "; nothing was installed.");
    return ExitStatus::no_key;
  }

  if (!popups.ask_install()) { // the prompt logged the No
    if (outcome) {
      outcome->note(popups.session_gave_no_answer() ? Outcome::session_gone : Outcome::declined);
    }
    return ExitStatus::done;
  }

  // Both ways, always, the assignments first.
  const bool updated = editor.update_key_in_files(
      paths_written(options.targets, KeyWriting::assignments), *safe_key);
  const bool replaced = editor.replace_file_with_key(
      paths_written(options.targets, KeyWriting::whole_file), *safe_key);
  // Every write is done: a stop from here on (during the notice, say) ends a
  // run that installed the key.
  const bool left_alone = editor.left_a_target_alone();
  if (outcome && !left_alone) outcome->note(Outcome::installed);
  if (updated || replaced) popups.notify_success();
  if (!options.check) logger.log("\nAll listed files have been edited if found, Exiting");
  // Monitoring by exit status must see a home where something was refused.
  return left_alone ? ExitStatus::left_alone : ExitStatus::done;
}

} // namespace quorvane
