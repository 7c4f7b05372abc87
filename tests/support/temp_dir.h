/*
 * Gives a test a directory of its own under the system's temporary path, and reads and writes
 * whole files as raw bytes.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace quorvane::testing {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string, which afterwards holds
    // the real path.
    std::string templ = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw; an exception leaving a destructor would
    // end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path / name; }

  std::filesystem::path path;
};

inline std::string read_text(const std::filesystem::path& file) {
  // A file that cannot be opened reads as "".
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  // Replaces earlier content; the temporary stream closes at the end of the statement, so the text
  // can be read back at once.
  std::ofstream(file, std::ios::binary) << text;
}

} // namespace quorvane::testing
