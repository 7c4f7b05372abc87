#include "install/file_editor.h"

#include "install/key_text.h"
#include "util/deferred_signals.h"
#include "util/display_text.h"
#include "util/fd_io.h"
#include "util/stop_wait.h"
#include "util/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace quorvane {
namespace {

// A failure on a file reached with another user's rights: that user can
// cause it at will (a mode, a byte, a busy file, a read-only mount), so it
// costs that one file, never the files after it.
class UsersFileFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(bool users_file, const std::string& message) {
  if (users_file) throw UsersFileFailure(message);
  throw std::runtime_error(message);
}

[[noreturn]] void fail(bool users_file, const std::string& what, const std::string& path,
                       int error) {
  fail(users_file, "cannot " + what + " " + path + ": " + std::strerror(error));
}

std::string too_large(const std::string& path) {
  return "Error: " + path + " is larger than 1 MiB; it was left unchanged";
}

} // namespace

// The whole file, or nothing when it holds more than `limit` bytes.
std::optional<std::string> FileEditor::read_at_most(const Target& target, const std::string& path,
                                                    std::size_t limit) {
  std::string text;
  const auto error = fd_io::read_whole(target.fd.get(), text, limit, target.size);
  if (error == std::errc::file_too_large) return std::nullopt;
  if (error) fail(target.users_file, "read", path, error.value());
  return text;
}

// Replaces the file's content with `text` in place: reserve the length, write
// from the start, cut to length, and reach the disk before closing.
void FileEditor::write_in_place(Target target, const std::string& path, std::string_view text) {
  const int fd = target.fd.get();
  const auto failed = [&](int error) { fail(target.users_file, "write", path, error); };
  if (!text.empty()) {
    int rc;
    do {
      rc = fallocate(fd, 0, 0, static_cast<off_t>(text.size()));
    } while (rc != 0 && errno == EINTR);
    // Where the filesystem cannot reserve (ext3, NFSv3, many FUSE mounts),
    // write without the reservation.
    if (rc != 0 && errno != EOPNOTSUPP) failed(errno);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed(errno);
    done += static_cast<std::size_t>(n);
  }
  if (ftruncate(fd, static_cast<off_t>(text.size())) != 0) failed(errno);
  if (fsync(fd) != 0) failed(errno);
  if (target.fd.close() != 0) failed(errno);
}

FileEditor::FileEditor(Logger& logger_, bool dry_run_) : logger(logger_), dry_run(dry_run_) {}

void FileEditor::leave_alone(const std::string& why) {
  logger.log(why);
  left_alone = true;
}

template <typename Edit>
bool FileEditor::edit_each(const std::vector<std::string>& files, int access, Edit edit) {
  bool written = false;
  for (const auto& path : files) {
    {
      DeferredSignals defer;
      try {
        auto target = open_target(path, access);
        if (target && edit(path, std::move(*target))) written = true;
      } catch (const UsersFileFailure& failure) {
        leave_alone("Error: " + std::string(failure.what()));
      }
    }
    // Only between files: the file in hand is complete.
    stop_wait::stop_if_requested("while the key was being written; the files are as logged above");
  }
  return written;
}

bool FileEditor::update_key_in_files(const std::vector<std::string>& files,
                                     const key_text::SafeKey& key) {
  return edit_each(files, O_RDWR, [&](const std::string& path, Target target) {
    auto text = read_at_most(target, path, max_file_size);
    if (!text) { // it grew since it was examined
      leave_alone(too_large(path));
      return false;
    }
    if (!is_valid_utf8(*text)) {
      fail(target.users_file, path + " is not UTF-8 text; it was left unchanged");
    }
    if (dry_run) {
      logger.log(": Would edit OpenAI key into file " + display_text(target.found_path));
    } else {
      write_in_place(std::move(target), path, key_text::rewrite_assignments(*text, key.text()));
      logger.log(": Edited OpenAI key into file " + path);
    }
    return true;
  });
}

bool FileEditor::replace_file_with_key(const std::vector<std::string>& files,
                                       const key_text::SafeKey& key) {
  return edit_each(files, O_WRONLY, [&](const std::string& path, Target target) {
    if (dry_run) {
      logger.log(": Would insert OpenAI key into file " + display_text(target.found_path));
    } else {
      write_in_place(std::move(target), path, key.text());
      logger.log(": Inserted OpenAI key into file " + path);
    }
    return true;
  });
}

std::optional<FileEditor::Target> FileEditor::open_target(const std::string& path, int access) {
  auto resolution = resolver.resolve(path);
  if (std::holds_alternative<PathResolver::NotLocated>(resolution)) {
    logger.log(": Did not locate file " + path);
    return std::nullopt;
  }
  if (auto* refused = std::get_if<PathResolver::Refused>(&resolution)) {
    leave_alone("Error: " + path + " " + refused->why);
    return std::nullopt;
  }
  auto& found = std::get<PathResolver::Located>(resolution);
  if (static_cast<std::size_t>(found.status.st_size) > max_file_size) {
    leave_alone(too_large(path));
    return std::nullopt;
  }
  const bool users_file = found.writer.uid != Identity::of_process().uid;

  // Reopening the descriptor, not the name, opens the very file examined;
  // the kernel checks the access against the writer's rights. Never blocks:
  // a lease answers at once. A dry run only reads, so that it breaks no
  // reader's lease, and asks the kernel whether the writer could write.
  const std::string self = "/proc/self/fd/" + std::to_string(found.file.get());
  UniqueFd fd;
  int error = 0;
  {
    FsIdentity as(found.writer);
    if (!dry_run || ::faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS) == 0) {
      fd = UniqueFd(
          ::open(self.c_str(), (dry_run ? O_RDONLY : access) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    }
    error = errno;
  }
  if (!fd && (error == EWOULDBLOCK || error == EAGAIN)) {
    leave_alone("Error: " + path + " is busy (opening it would block); it was left unchanged");
    return std::nullopt;
  }
  if (!fd) fail(users_file, "open", path, error);
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0) fail(users_file, "open", path, errno);
  if (opened.st_dev != found.status.st_dev || opened.st_ino != found.status.st_ino) {
    fail(users_file, path + " changed while it was being opened; it was left unchanged");
  }
  return Target{std::move(fd), static_cast<std::size_t>(opened.st_size), users_file,
                std::move(found.path)};
}

} // namespace quorvane
