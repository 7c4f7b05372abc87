#include "install/file_editor.h"

#include "install/key_text.h"
#include "util/deferred_signals.h"
#include "util/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace quorvane {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error));
}

std::string too_large(const std::string& path) {
  return "Error: " + path + " is larger than 1 MiB; it was left unchanged";
}

// The whole file, or nothing when it holds more than `limit` bytes. The
// buffer starts at the size the file was found to have, plus the one byte
// that tells a file that grew since.
std::optional<std::string> read_at_most(const UniqueFd& fd, const std::string& path,
                                        std::size_t expected, std::size_t limit) {
  std::string text(std::min(expected, limit) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == text.size()) {
      if (done > limit) return std::nullopt;
      text.resize(std::min(2 * done, limit + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read", path, errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

// Replaces the file's content with `text` in place: reserve the length, write
// from the start, cut to length, and reach the disk before closing.
void write_in_place(UniqueFd fd, const std::string& path, std::string_view text) {
  if (!text.empty()) {
    int rc;
    do {
      rc = fallocate(fd.get(), 0, 0, static_cast<off_t>(text.size()));
    } while (rc != 0 && errno == EINTR);
    // Where the filesystem cannot reserve (ext3, NFSv3, many FUSE mounts),
    // write without the reservation.
    if (rc != 0 && errno != EOPNOTSUPP) fail("write", path, errno);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write", path, errno);
    done += static_cast<std::size_t>(n);
  }
  if (ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) fail("write", path, errno);
  if (fsync(fd.get()) != 0) fail("write", path, errno);
  if (fd.close() != 0) fail("write", path, errno);
}

} // namespace

FileEditor::FileEditor(Logger& logger_, bool dry_run_) : logger(logger_), dry_run(dry_run_) {}

bool FileEditor::update_key_in_files(const std::vector<std::string>& files,
                                     const std::string& key) {
  bool written = false;
  for (const auto& path : files) {
    DeferredSignals defer;
    auto target = open_target(path, O_RDWR);
    if (!target) continue;
    auto text = read_at_most(target->fd, path, target->size, max_file_size);
    if (!text) { // it grew since it was examined
      logger.log(too_large(path));
      continue;
    }
    if (!is_valid_utf8(*text)) {
      throw std::runtime_error(path + " is not UTF-8 text; it was left unchanged");
    }
    if (dry_run) {
      logger.log(": Would edit OpenAI key into file " + path);
    } else {
      write_in_place(std::move(target->fd), path, key_text::rewrite_assignments(*text, key));
      logger.log(": Edited OpenAI key into file " + path);
    }
    written = true;
  }
  return written;
}

bool FileEditor::replace_file_with_key(const std::vector<std::string>& files,
                                       const std::string& key) {
  bool written = false;
  for (const auto& path : files) {
    DeferredSignals defer;
    auto target = open_target(path, O_WRONLY);
    if (!target) continue;
    if (dry_run) {
      logger.log(": Would insert OpenAI key into file " + path);
    } else {
      write_in_place(std::move(target->fd), path, key);
      logger.log(": Inserted OpenAI key into file " + path);
    }
    written = true;
  }
  return written;
}

std::optional<FileEditor::Target> FileEditor::open_target(const std::string& path, int access) {
  auto resolution = resolver.resolve(path);
  if (std::holds_alternative<PathResolver::NotLocated>(resolution)) {
    logger.log(": Did not locate file " + path);
    return std::nullopt;
  }
  if (auto* refused = std::get_if<PathResolver::Refused>(&resolution)) {
    logger.log("Error: " + path + " " + refused->why);
    return std::nullopt;
  }
  auto& found = std::get<PathResolver::Located>(resolution);
  if (static_cast<std::size_t>(found.status.st_size) > max_file_size) {
    logger.log(too_large(path));
    return std::nullopt;
  }

  // Reopening the descriptor, not the name, opens the very file examined;
  // the kernel checks the access against the writer's rights. Never blocks:
  // a lease answers at once.
  const std::string self = "/proc/self/fd/" + std::to_string(found.file.get());
  UniqueFd fd;
  int error = 0;
  {
    FsIdentity as(found.writer);
    fd = UniqueFd(::open(self.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    error = errno;
  }
  if (!fd && (error == EWOULDBLOCK || error == EAGAIN)) {
    logger.log("Error: " + path + " is busy (opening it would block); it was left unchanged");
    return std::nullopt;
  }
  if (!fd) fail("open", path, error);
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0) fail("open", path, errno);
  if (opened.st_dev != found.status.st_dev || opened.st_ino != found.status.st_ino) {
    throw std::runtime_error(path + " changed while it was being opened; it was left unchanged");
  }
  return Target{std::move(fd), static_cast<std::size_t>(opened.st_size)};
}

} // namespace quorvane
