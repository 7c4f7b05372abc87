#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// How the key goes into a target file.
enum class KeyWriting {
  assignments, // every "OPENAI_API_KEY=" line takes it (FileEditor::update_key_in_files)
  whole_file,  // the file becomes the key (FileEditor::replace_file_with_key)
};

struct TargetFile {
  std::string_view path;
  KeyWriting writing;
};

// Where the VM's tools read the key, in the order they are written. Fixed:
// they depend on nobody's home directory and on no setting. The admin's
// guide's table, the manual page and the tests follow this one.
inline constexpr auto target_files = std::to_array<TargetFile>({
    {"/home/student/.config/shell_gpt/.sgptrc", KeyWriting::assignments},
    // Not a typo of .bashrc: the shared file is named so on purpose.
    {"/home/.bashsrc", KeyWriting::assignments},
    {"/home/student/.bashrc", KeyWriting::assignments},
    {"/home/student/keys/key.txt", KeyWriting::whole_file},
    // A second file, not the first in other letters.
    {"/home/student/Keys/Key.txt", KeyWriting::whole_file},
    {"/home/keys/key.txt", KeyWriting::whole_file},
});

// The paths of `targets` that are written in `writing`'s way, in order.
std::vector<std::string> paths_written(std::span<const TargetFile> targets, KeyWriting writing);

} // namespace quorvane
