#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// What the platform told the runs of this boot, kept for the runs after them:
// a time it asked for that outlasted the run it was asked of (a unit
// restarted by systemd does not ask before then), the level the busy back-off
// had reached (a restart does not come back at the base), and the class's
// name (a restart does not ask for it again). One file each in the units'
// state directory (root's alone), no secret in them; a new boot, or a time
// past, holds nothing.
class PlatformHold {
public:
  static constexpr const char* file_name = "platform-hold";
  static constexpr const char* level_file_name = "backoff-level";
  static constexpr const char* class_file_name = "class-name";
  // The longest a kept time holds the runs after it, whatever was asked: one
  // Retry-After of a year, from a broken gateway, must not silence the rest
  // of the boot. The boot unit's restarts outlast it (tests/package).
  static constexpr auto max_hold = std::chrono::minutes(60);

  // Nothing: keeps and holds nothing (a run from a shell, a check).
  explicit PlatformHold(std::optional<std::filesystem::path> state_dir = std::nullopt);

  struct Held {
    std::chrono::milliseconds left; // from now
    std::chrono::seconds asked;     // what the platform asked for
  };

  // The rest of a time a run of this boot was asked for, when some is left.
  std::optional<Held> read() const;
  // Ends a kept time; true when one was in force.
  bool clear() const noexcept;

  // Keeps `asked`, which ends `left` from now, or max_hold from now when that
  // comes first; false when it cannot be kept.
  bool keep(std::chrono::milliseconds left, std::chrono::seconds asked) const noexcept;

  // The back-off level a run of this boot kept; 0 when none.
  int read_level() const;
  // Keeps `level` for the next run; false when it cannot be kept.
  bool keep_level(int level) const noexcept;

  // The name a run of this boot was given for the class `classid`, if any.
  std::optional<std::string> read_class_name(std::string_view classid) const;
  // Keeps `name` as the name of `classid`; false when it cannot be kept.
  bool keep_class_name(std::string_view classid, std::string_view name) const noexcept;
  // Once the trainings were searched with it, the name has served.
  void forget_class_name() const noexcept;

  // The class file's text, and the name it holds for `classid` in the boot `boot_id`.
  static std::string class_text(std::string_view boot_id, std::string_view classid,
                                std::string_view name);
  static std::optional<std::string>
  parse_class_name(std::string_view text, std::string_view boot_id, std::string_view classid);

  // The level file's line, and the level it holds in the boot `boot_id`.
  static std::string level_line(std::string_view boot_id, int level);
  static int parse_level(std::string_view text, std::string_view boot_id);

  // The file's line, `until` on the boot's clock (CLOCK_BOOTTIME, which
  // counts a suspend too) ...
  static std::string line(std::string_view boot_id, std::chrono::milliseconds until,
                          std::chrono::seconds asked);
  // ... and what it holds at `now` on that clock in the boot `boot_id`
  // (nothing past max_hold: no run keeps that).
  static std::optional<Held> parse(std::string_view text, std::string_view boot_id,
                                   std::chrono::milliseconds now);

private:
  std::optional<std::string> read_file(const char* name, std::size_t limit) const;
  bool write_file(const char* name, const std::string& text) const noexcept;

  std::optional<std::filesystem::path> state_dir;
};

} // namespace quorvane
