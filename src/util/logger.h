#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

namespace quorvane {

// The run log: every message goes to the console first, then to the end of
// the log file. The file describes one run: construction starts it afresh.
class Logger {
public:
  // Creates or truncates `logfile` and writes the banner line (not to the
  // console). Throws std::runtime_error when the file cannot be written.
  explicit Logger(std::filesystem::path logfile, std::ostream& console);
  explicit Logger(std::filesystem::path logfile);

  // Writes `msg` and a line feed to the console, then appends them to the
  // file. The file is opened and closed per call so that lines already
  // logged survive whatever happens to the run later.
  void log(const std::string& msg = "");

  // "Tue Dec  1 09:05:03 2026": fixed English names, whatever the locale.
  static std::string format_banner_time(const std::tm& local);

private:
  void write_file(const std::string& text, const char* mode) const;

  std::filesystem::path logfile;
  std::ostream& console;
};

} // namespace quorvane
