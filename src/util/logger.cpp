#include "util/logger.h"
#include "util/display_text.h"
#include "util/fd_io.h"
#include "util/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

std::string banner() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r alone need not load the time zone, so tzset does it first.
  tzset();
  localtime_r(&now, &local);
  return "Starting Quorvane V" QUORVANE_VERSION " -- " + Logger::format_banner_time(local) + "\n";
}

} // namespace

Logger::Logger(std::filesystem::path logfile_, std::ostream& console_)
    : logfile(std::filesystem::absolute(logfile_)), name(logfile_.filename()), console(console_) {
  const auto parent = logfile_.parent_path();
  // O_PATH asks for no read permission on the directory; the descriptor serves as the base for
  // openat in write_file.
  directory =
      UniqueFd(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) {
    throw LogError("cannot write the log file " + logfile->string() + ": " + std::strerror(errno));
  }
  write_file(banner(), Write::afresh);
}

// The delegated constructor leaves console_is_journal false, so a caller's own stream gets plain
// lines; only here, with std::cout, is descriptor 1 compared.
Logger::Logger(std::filesystem::path logfile_) : Logger(std::move(logfile_), std::cout) {
  console_is_journal = is_journal_stream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
}

Logger::Logger(std::ostream& console_) : console(console_) {
  console_is_journal =
      &console == &std::cout && is_journal_stream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
}

void Logger::log(const std::string& message) {
  const std::string msg = bounded_lines(message);
  if (console_is_journal) {
    console << journal_lines(msg) << std::flush;
  } else {
    console << msg << '\n' << std::flush;
  }
  // Nobody left to read the console is no reason to stop: the file keeps
  // the whole run.
  if (!console) console.clear();
  write_file(msg + '\n', Write::append);
}

std::string Logger::format_banner_time(const std::tm& t) {
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // tm_year counts from 1900, so 126 prints as 2026. The remainders keep a too large weekday or
  // month from indexing past the end of its table.
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", weekdays[t.tm_wday % 7],
                months[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

std::string Logger::journal_lines(const std::string& msg) {
  // The message's priority, from its first line with text (the closing line
  // begins with an empty one); syslog's numbers.
  const auto text = msg.find_first_not_of('\n');
  // A message that is empty or all line feeds has no such line and takes "<6>"; substr at npos
  // would throw.
  const std::string_view first =
      text == std::string::npos ? "" : std::string_view(msg).substr(text);
  const char* prefix = first.starts_with("Error")       ? "<3>"
                       : first.starts_with("Warning: ") ? "<4>"
                                                        : "<6>";
  std::string lines = prefix;
  for (const char c : msg) {
    lines += c;
    // Blank lines get the prefix too: "\nError: x" becomes "<3>", a line feed, "<3>Error: x" and
    // the closing line feed.
    if (c == '\n') lines += prefix;
  }
  return lines + '\n';
}

std::string Logger::bounded_lines(const std::string& msg) {
  // The longest note ("[" and 20 digits) fits in the room kept for it.
  constexpr std::size_t room = 40;
  std::string bounded;
  std::string_view rest = msg;
  for (;;) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.size() <= max_line) {
      bounded += line;
    } else {
      std::size_t cut = max_line - room;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut; // not inside a character
      bounded.append(line.substr(0, cut)) += cut_note(line.size() - cut);
    }
    if (end == std::string_view::npos) return bounded;
    bounded += '\n';
    rest.remove_prefix(end + 1);
  }
}

bool Logger::is_journal_stream(int fd, const char* journal_stream) {
  if (!journal_stream) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The %c matches only when something follows the inode, so exactly two conversions mean a
  // complete "dev:ino": "8:12" gives 2, "8:12x" gives 3 and is refused.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

void Logger::write_file(const std::string& text, Write how) const {
  if (!logfile) return;
  const auto refuse = [this](const std::string& reason) {
    throw LogError("cannot write the log file " + logfile->string() + ": " + reason);
  };
  // No link is followed and no FIFO waited on; only a regular file of one
  // name is written, so the name cannot lead root's write to another file.
  constexpr int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // With O_APPEND the line lands at the file's end as it is at that moment, even if another
  // process has added to it.
  UniqueFd fd(::openat(directory.get(), name.c_str(),
                       how == Write::afresh ? flags : flags | O_APPEND, 0666));
  if (!fd) refuse(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) refuse("it is not a regular file with one link");
  // Emptied after the checks, which is why the open has no O_TRUNC: a file they refuse keeps its
  // content.
  if (how == Write::afresh && ::ftruncate(fd.get(), 0) != 0) refuse(std::strerror(errno));

  if (const auto error = fd_io::write_whole(fd.get(), text)) refuse(error.message());
  // Closed by hand because the destructor would drop the error that close may report.
  if (fd.close() != 0) refuse(std::strerror(errno));
}

} // namespace quorvane
