#include "util/logger.h"
#include "util/unique_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace quorvane {
namespace {

std::string banner() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  tzset();
  localtime_r(&now, &local);
  return "Starting Quorvane V2.0 -- " + Logger::format_banner_time(local) + "\n";
}

} // namespace

Logger::Logger(std::filesystem::path logfile_, std::ostream& console_)
    : logfile(std::move(logfile_)), console(console_) {
  write_file(banner(), "w");
}

Logger::Logger(std::filesystem::path logfile_) : Logger(std::move(logfile_), std::cout) {}

void Logger::log(const std::string& msg) {
  console << msg << '\n' << std::flush;
  write_file(msg + '\n', "a");
}

std::string Logger::format_banner_time(const std::tm& t) {
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", weekdays[t.tm_wday % 7],
                months[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

void Logger::write_file(const std::string& text, const char* mode) const {
  UniqueFile file(std::fopen(logfile.c_str(), mode));
  bool ok = file && std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  ok = ok && std::fclose(file.release()) == 0;
  if (!ok) {
    throw std::runtime_error("cannot write the log file " + logfile.string() + ": " +
                             std::strerror(errno));
  }
}

} // namespace quorvane
