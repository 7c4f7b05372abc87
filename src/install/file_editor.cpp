#include "install/file_editor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorvane {
namespace {

constexpr std::string_view name = "OPENAI_API_KEY=";

// A file descriptor closed on every path out of its scope.
class UniqueFd {
public:
  explicit UniqueFd(int fd_) : fd(fd_) {}
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;

  int get() const { return fd; }
  // Closes now, reporting the error a deferred write may surface here.
  int close() { return ::close(std::exchange(fd, -1)); }

private:
  int fd;
};

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error));
}

// Opens the file that `located` describes; a path that was switched to
// another file since it was examined is not written.
UniqueFd open_existing(const std::string& path, int flags, const struct stat& located) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) fail("open", path, errno);
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0) fail("open", path, errno);
  if (opened.st_dev != located.st_dev || opened.st_ino != located.st_ino) {
    throw std::runtime_error(path + " changed while it was being opened; it was left unchanged");
  }
  return fd;
}

// Memory for a whole file and its rewritten text: anonymous pages that we
// do not zero-fill, in huge pages where the kernel allows. Page faults are
// most of the cost of holding a large file in a std::string.
class PageBuffer {
public:
  explicit PageBuffer(std::size_t size_) : size(size_) {
    if (size == 0) return;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      throw std::runtime_error("out of memory for a file of " + std::to_string(size) + " bytes");
    data = static_cast<char*>(p);
    // Hints, fine if refused: huge pages, and faulting every page in at once
    // rather than one trap at a time.
    madvise(data, size, MADV_HUGEPAGE);
    madvise(data, size, MADV_POPULATE_WRITE);
  }
  ~PageBuffer() {
    if (data) munmap(data, size);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data = nullptr;
  std::size_t size;
};

// Reads the whole file; a file that grows meanwhile is read up to the size
// it had when examined.
std::string_view read_all(const UniqueFd& fd, const std::string& path, PageBuffer& buffer) {
  std::size_t done = 0;
  while (done < buffer.size) {
    ssize_t n = ::read(fd.get(), buffer.data + done, buffer.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read", path, errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return {buffer.data, done};
}

// The rewritten text is at most this long: each assignment grows by at most
// the key.
std::size_t rewritten_size_bound(std::string_view text, std::string_view key) {
  std::size_t matches = 0;
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    ++matches;
  }
  return text.size() + matches * key.size();
}

// Writes the rewritten text to `out` (room for rewritten_size_bound bytes);
// returns its length.
std::size_t rewrite_into(std::string_view text, std::string_view key, char* out) {
  char* const begin = out;
  auto put = [&out](std::string_view part) {
    if (!part.empty()) std::memcpy(out, part.data(), part.size());
    out += part.size();
  };
  // Next CR and LF at or after the scan position, each found once so that
  // long runs without one stay linear.
  std::size_t next_cr = text.find('\r'), next_lf = text.find('\n');
  std::size_t start = 0;
  while (start < text.size()) {
    if (next_cr < start) next_cr = text.find('\r', start);
    if (next_lf < start) next_lf = text.find('\n', start);
    const std::size_t end = std::min({next_cr, next_lf, text.size()});

    std::string_view line = text.substr(start, end - start);
    if (auto at = line.find(name); at != std::string_view::npos) {
      put(line.substr(0, at + name.size()));
      put(key);
    } else {
      put(line);
    }
    if (end == text.size()) break;
    *out++ = '\n';
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return static_cast<std::size_t>(out - begin);
}

// Replaces the file's content with `text` in place: reserve the length, write
// from the start, cut to length, and reach the disk before closing.
void rewrite_in_place(UniqueFd fd, const std::string& path, std::string_view text) {
  if (!text.empty()) {
    if (int error = posix_fallocate(fd.get(), 0, static_cast<off_t>(text.size()))) {
      fail("write", path, error);
    }
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n =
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

FileEditor::FileEditor(Logger& logger_) : logger(logger_) {}

bool FileEditor::update_key_in_files(const std::vector<std::string>& files,
                                     const std::string& key) {
  bool written = false;
  for (const auto& path : files) {
    auto located = locate(path);
    if (!located) continue;
    UniqueFd fd = open_existing(path, O_RDWR, *located);
    PageBuffer input(static_cast<std::size_t>(located->st_size));
    const std::string_view text = read_all(fd, path, input);
    if (!is_valid_utf8(text)) {
      throw std::runtime_error(path + " is not UTF-8 text; it was left unchanged");
    }
    PageBuffer output(rewritten_size_bound(text, key));
    const std::size_t length = rewrite_into(text, key, output.data);
    rewrite_in_place(std::move(fd), path, {output.data, length});
    logger.log(": Edited OpenAI key into file " + path);
    written = true;
  }
  return written;
}

bool FileEditor::replace_file_with_key(const std::vector<std::string>& files,
                                       const std::string& key) {
  bool written = false;
  for (const auto& path : files) {
    auto located = locate(path);
    if (!located) continue;
    rewrite_in_place(open_existing(path, O_WRONLY, *located), path, key);
    logger.log(": Inserted OpenAI key into file " + path);
    written = true;
  }
  return written;
}

std::optional<struct stat> FileEditor::locate(const std::string& path) {
  struct stat target {
  }, link{};
  // stat follows symbolic links: a link to a regular file counts.
  if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode) ||
      ::lstat(path.c_str(), &link) != 0) {
    logger.log(": Did not locate file " + path);
    return std::nullopt;
  }
  // The target paths lie in students' home directories and the run may be
  // root's: a link is followed only when root or the file's own owner made
  // it, so that a student's link cannot aim the key at a file of another.
  if (S_ISLNK(link.st_mode) && link.st_uid != 0 && link.st_uid != target.st_uid) {
    logger.log("Error: " + path + " is a link to a file of another owner; it was left alone");
    return std::nullopt;
  }
  return target;
}

std::string FileEditor::rewrite_assignments(std::string_view text, std::string_view key) {
  std::string out(rewritten_size_bound(text, key), '\0');
  out.resize(rewrite_into(text, key, out.data()));
  return out;
}

bool FileEditor::is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // 32 ASCII bytes at a time: the common case of configuration files.
    if (end - p >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, p, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u) == 0) {
        p += 32;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (*p >= 0xC2 && *p <= 0xDF) {
      length = 2;
    } else if (*p >= 0xE0 && *p <= 0xEF) {
      length = 3;
      if (*p == 0xE0) low = 0xA0;  // no overlong forms
      if (*p == 0xED) high = 0x9F; // no surrogates
    } else if (*p >= 0xF0 && *p <= 0xF4) {
      length = 4;
      if (*p == 0xF0) low = 0x90;  // no overlong forms
      if (*p == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

bool FileEditor::is_safe_key(std::string_view key) {
  for (char c : key) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view("-_.+/:@%").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

} // namespace quorvane
