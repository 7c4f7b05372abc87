#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// A time the platform asked for that outlasted the run it was asked of, kept
// for the runs after it in the same boot: a unit restarted by systemd does not
// ask before then. One line in the units' state directory (root's alone), no
// secret in it; a new boot, or a time past, holds nothing.
class PlatformHold {
public:
  static constexpr const char* file_name = "platform-hold";

  // Nothing: keeps and holds nothing (a run from a shell, a check).
  explicit PlatformHold(std::optional<std::filesystem::path> state_dir = std::nullopt);

  struct Held {
    std::chrono::milliseconds left; // from now
    std::chrono::seconds asked;     // what the platform asked for
  };

  // The rest of a time a run of this boot was asked for, when some is left.
  std::optional<Held> read() const;

  // Keeps `asked`, which ends `left` from now; false when it cannot be kept.
  bool keep(std::chrono::milliseconds left, std::chrono::seconds asked) const noexcept;

  // The file's line, `until` on the boot's clock (CLOCK_BOOTTIME, which
  // counts a suspend too) ...
  static std::string line(std::string_view boot_id, std::chrono::milliseconds until,
                          std::chrono::seconds asked);
  // ... and what it holds at `now` on that clock in the boot `boot_id`.
  static std::optional<Held> parse(std::string_view text, std::string_view boot_id,
                                   std::chrono::milliseconds now);

private:
  std::optional<std::filesystem::path> state_dir;
};

} // namespace quorvane
