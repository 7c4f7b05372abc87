#pragma once

#include "prompts/line_socket.h"
#include "run/exit_status.h"
#include "run/outcome_record.h"
#include "run/settings.h"
#include "run/target_files.h"
#include "util/logger.h"

#include <optional>
#include <span>

namespace quorvane {

// How a run that installs the key goes.
struct InstallOptions {
  bool dialogs = true;                 // ask the student first
  bool check = false;                  // ask nothing and write nothing: say what would be written
  EnvLookup environment = process_env; // the settings file and the credentials
  std::span<const TargetFile> targets = target_files; // tests name files of their own
};

// The road of a run, from the settings to the last file: the exit status it
// comes to, with every step logged. `outcome`, when a unit started the run,
// learns a No from the student; `session`, in a login run, is where the
// question goes. Throws for an abnormal end.
ExitStatus install_key(Logger& logger, const InstallOptions& options,
                       std::optional<OutcomeRecord>& outcome,
                       std::optional<LineSocket> session = std::nullopt);

} // namespace quorvane
