/*
 * Keeps a timed hold, a level and a class name in small one-line files in a state directory, so
 * that a later process can pick them up. Writers build a line that starts with the kernel's boot
 * id and hand it to write_file; readers fetch the text with read_file, then parse it against the
 * current boot id. A line from another boot, or one that is malformed, counts as absent: an empty
 * optional, or level 0. Without a state directory reads find nothing and the keep methods report
 * success.
 */
#include "platform/platform_hold.h"

#include "util/fd_io.h"
#include "util/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t max_line = 256;
// A class id and name as the platform gave them, with room to spare.
constexpr std::size_t max_class_text = 16 * 1024;

std::optional<std::string> boot_id() {
  UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  std::string id;
  if (!fd || fd_io::read_whole(fd.get(), id, 64)) return std::nullopt;
  while (!id.empty() && id.back() == '\n')
    id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

// CLOCK_BOOTTIME also runs during suspend and ignores changes to the wall clock, so a hold neither
// stretches nor shrinks with them. It starts over at each boot, so a stored time means something
// only beside its boot id. Fractions are cut off: 12 s and 345678901 ns give 12345 ms.
milliseconds boot_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return seconds(now.tv_sec) +
         std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

// "name=digits" at the front of `text`, followed by a blank or the end.
std::optional<long long> field(std::string_view& text, std::string_view name) {
  if (!text.starts_with(name) || text.substr(name.size()).empty() || text[name.size()] != '=')
    return std::nullopt;
  text.remove_prefix(name.size() + 1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A sign is accepted by from_chars for a signed type, so negative values are turned away here;
  // digits too large for long long arrive as an error.
  if (error != std::errc() || value < 0) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return value;
}

// Bytes as lower-case hex digits: a class id or name may hold any byte.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // The unsigned type matters: a negative char would shift to a negative index. "A/" becomes
  // "412f".
  for (const unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    // Both digits must be consumed: for "4g" from_chars succeeds after the 4, and only the end
    // pointer shows the bad digit.
    if (error != std::errc() || end != text.data() + at + 2) return std::nullopt;
    bytes += static_cast<char>(value);
  }
  return bytes;
}

} // namespace

PlatformHold::PlatformHold(std::optional<std::filesystem::path> state_dir_)
    : state_dir(std::move(state_dir_)) {}

std::string PlatformHold::line(std::string_view boot, milliseconds until, seconds asked) {
  return "boot=" + std::string(boot) + " until=" + std::to_string(until.count()) +
         " asked=" + std::to_string(asked.count()) + "\n";
}

// Turns the stored end time into what is left at `now`. With until=90000 asked=60 and now at 30000
// ms, 60000 ms remain, provided max_hold allows that much. An end already reached gives nothing,
// and so does one further off than max_hold, which keep() never writes; a damaged file thus cannot
// impose an endless hold.
std::optional<PlatformHold::Held> PlatformHold::parse(std::string_view text, std::string_view boot,
                                                      milliseconds now) {
  const std::string prefix = "boot=" + std::string(boot) + " ";
  if (boot.empty() || !text.starts_with(prefix) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(prefix.size());
  text.remove_suffix(1);
  const auto until = field(text, "until");
  const auto asked = until ? field(text, "asked") : std::nullopt;
  if (!asked || !text.empty() || milliseconds(*until) <= now ||
      milliseconds(*until) - now > max_hold) {
    return std::nullopt;
  }
  return Held{milliseconds(*until) - now, seconds(*asked)};
}

std::string PlatformHold::level_line(std::string_view boot, int level) {
  return "boot=" + std::string(boot) + " level=" + std::to_string(level) + "\n";
}

int PlatformHold::parse_level(std::string_view text, std::string_view boot) {
  const std::string prefix = "boot=" + std::string(boot) + " ";
  if (boot.empty() || !text.starts_with(prefix) || !text.ends_with('\n')) return 0;
  text.remove_prefix(prefix.size());
  text.remove_suffix(1);
  const auto level = field(text, "level");
  if (!level || !text.empty()) return 0;
  // Capped before the cast, since the stored number may exceed int.
  return static_cast<int>(std::min<long long>(*level, std::numeric_limits<int>::max()));
}

std::optional<std::string> PlatformHold::read_file(const char* name, std::size_t limit) const {
  if (!state_dir) return std::nullopt;
  const auto file = *state_dir / name;
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the S_ISREG check
  // then rejects it. O_NOFOLLOW refuses a symbolic link as the last path component.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat found;
  std::string text;
  if (!fd || ::fstat(fd.get(), &found) != 0 || !S_ISREG(found.st_mode) ||
      fd_io::read_whole(fd.get(), text, limit)) {
    return std::nullopt;
  }
  return text;
}

// Needs state_dir to be set; callers check it first.
bool PlatformHold::write_file(const char* name, const std::string& text) const noexcept {
  try {
    // Written beside the old one and renamed over it: a reader sees a whole line.
    UniqueFd dir(::open(state_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    const std::string temporary = std::string(name) + "." + std::to_string(::getpid()) + ".new";
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd out(::openat(dir.get(), temporary.c_str(), flags, 0600));
    // The order matters: the rename happens only once the write and the close have succeeded, as
    // close can still report a write error. After any failure the old file stays in place and the
    // temporary one is removed.
    bool kept = out && !fd_io::write_whole(out.get(), text) && out.close() == 0 &&
                ::renameat(dir.get(), temporary.c_str(), dir.get(), name) == 0;
    if (!kept) ::unlinkat(dir.get(), temporary.c_str(), 0);
    return kept;
  } catch (...) {
    return false;
  }
}

std::optional<PlatformHold::Held> PlatformHold::read() const {
  const auto text = read_file(file_name, max_line);
  const auto boot = text ? boot_id() : std::nullopt;
  return boot ? parse(*text, *boot, boot_clock()) : std::nullopt;
}

bool PlatformHold::keep(milliseconds left, seconds asked) const noexcept {
  if (!state_dir) return true;
  try {
    const auto boot = boot_id();
    // Capped before the clock is added, so that parse() accepts the line when it is read back.
    const auto kept = std::min(left, std::chrono::duration_cast<milliseconds>(max_hold));
    return boot && write_file(file_name, line(*boot, boot_clock() + kept, asked));
  } catch (...) {
    return false;
  }
}

// True only if a hold still in force was removed. An expired or unreadable one gives false and its
// file stays. read() finds nothing without a state directory, so the dereference is reached only
// when there is one.
bool PlatformHold::clear() const noexcept {
  try {
    return read() && ::unlink((*state_dir / file_name).c_str()) == 0;
  } catch (...) {
    return false;
  }
}

int PlatformHold::read_level() const {
  const auto text = read_file(level_file_name, max_line);
  const auto boot = text ? boot_id() : std::nullopt;
  return boot ? parse_level(*text, *boot) : 0;
}

bool PlatformHold::keep_level(int level) const noexcept {
  if (!state_dir) return true;
  try {
    const auto boot = boot_id();
    return boot && write_file(level_file_name, level_line(*boot, level));
  } catch (...) {
    return false;
  }
}

std::string PlatformHold::class_text(std::string_view boot, std::string_view classid,
                                     std::string_view name) {
  return "boot=" + std::string(boot) + " class=" + hex(classid) + " name=" + hex(name) + "\n";
}

std::optional<std::string> PlatformHold::parse_class_name(std::string_view text,
                                                          std::string_view boot,
                                                          std::string_view classid) {
  // The wanted class is part of the prefix, so a name kept for another class does not match. Hex
  // holds no blank or line break, so whatever bytes the id and name contain, they cannot disturb
  // the line's layout.
  const std::string prefix = "boot=" + std::string(boot) + " class=" + hex(classid) + " name=";
  if (boot.empty() || !text.starts_with(prefix) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(prefix.size());
  text.remove_suffix(1);
  auto name = unhex(text);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> PlatformHold::read_class_name(std::string_view classid) const {
  const auto text = read_file(class_file_name, max_class_text);
  const auto boot = text ? boot_id() : std::nullopt;
  return boot ? parse_class_name(*text, *boot, classid) : std::nullopt;
}

bool PlatformHold::keep_class_name(std::string_view classid, std::string_view name) const noexcept {
  if (!state_dir) return true;
  try {
    const auto boot = boot_id();
    return boot && write_file(class_file_name, class_text(*boot, classid, name));
  } catch (...) {
    return false;
  }
}

void PlatformHold::forget_class_name() const noexcept {
  if (state_dir) ::unlink((*state_dir / class_file_name).c_str());
}

} // namespace quorvane
