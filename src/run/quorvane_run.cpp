#include "run/quorvane_run.h"

#include "install/file_editor.h"
#include "install/key_text.h"
#include "platform/cloudshare_client.h"
#include "prompts/tk_popup_manager.h"
#include "run/exit_status.h"
#include "run/settings.h"
#include "util/logger.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <span>
#include <string_view>
#include <sys/prctl.h>
#include <vector>

namespace quorvane {
namespace {

// Where the VM's tools read the key. Fixed: they do not depend on who runs
// the program or on any setting.
const std::vector<std::string> update_list = {
    "/home/student/.config/shell_gpt/.sgptrc",
    "/home/.bashsrc",
    "/home/student/.bashrc",
};
const std::vector<std::string> replace_list = {
    "/home/student/keys/key.txt",
    "/home/student/Keys/Key.txt",
    "/home/keys/key.txt",
};

// "-s" or "/s" anywhere, the program's own name included, silences dialogs.
bool popups_wanted(std::span<char* const> args) {
  for (std::string_view arg : args) {
    if (arg == "-s" || arg == "/s") return false;
  }
  return true;
}

ExitStatus run_steps(std::span<char* const> args) {
  const bool SETPOPUPS = popups_wanted(args);

  Logger logger(std::filesystem::current_path() / "Quorvane.log");

  auto loaded = Settings::load(Settings::locate(process_env), process_env);
  if (auto* why = std::get_if<std::string>(&loaded)) {
    logger.log("Error: " + *why);
    return ExitStatus::bad_settings;
  }
  const Settings& settings = std::get<Settings>(loaded);
  CloudshareClient client(
      settings.client_id, settings.client_secret, logger,
      {settings.metadata_base, settings.v3_api_base, settings.v4_api_base, settings.ca_file});
  FileEditor editor(logger);
  // With dialogs on, the window system is opened here, before any request.
  TkPopupManager popups(SETPOPUPS, logger, 120);

  auto classid = client.get_class_id();
  if (!classid) return ExitStatus::not_retrieved; // the client logged why

  const std::string env = client.get_class_name(*classid);

  auto token = client.get_access_token();
  if (!token) return ExitStatus::not_retrieved;

  auto openai_key = client.get_openai_key(env, token->token_type, token->access_token);
  if (!openai_key || openai_key->empty()) {
    logger.log("No key provided in VM metadata");
    return ExitStatus::not_retrieved;
  }

  // The key goes unquoted into shell start-up files: refuse anything that
  // a shell could read as more than a word, before anything is asked or
  // written.
  if (!key_text::is_safe_key(*openai_key)) {
    logger.log("Error: The key holds characters that are not allowed; nothing was installed.");
    return ExitStatus::not_retrieved;
  }

  if (!popups.ask_install()) return ExitStatus::done; // the prompt logged the No

  // Both lists, always, the update list first.
  const bool updated = editor.update_key_in_files(update_list, *openai_key);
  const bool replaced = editor.replace_file_with_key(replace_list, *openai_key);
  if (updated || replaced) popups.notify_success();
  logger.log("\nAll listed files have been edited if found, Exiting");
  return ExitStatus::done;
}

} // namespace

int run(int argc, char** argv) noexcept {
  // A console whose reader went away must not kill the run half-way: writes
  // to it then fail with EPIPE, and the log file still gets every line.
  std::signal(SIGPIPE, SIG_IGN);
  // The process holds the client secret, the token and the key: no core
  // dump of it, and no other process of the same user may read its memory.
  ::prctl(PR_SET_DUMPABLE, 0);
  try {
    return static_cast<int>(run_steps({argv, static_cast<std::size_t>(argc)}));
  } catch (const std::exception& e) {
    std::cerr << "quorvane: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "quorvane: unexpected failure" << std::endl;
  }
  return static_cast<int>(ExitStatus::abnormal_end);
}

} // namespace quorvane
