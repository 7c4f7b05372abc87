/*
 * Copies out, in list order, the paths whose way of writing matches; no match gives an empty
 * vector.
 */
#include "run/target_files.h"

namespace quorvane {

std::vector<std::string> paths_written(std::span<const TargetFile> targets, KeyWriting writing) {
  std::vector<std::string> paths;
  for (const TargetFile& target : targets) {
    if (target.writing == writing) paths.emplace_back(target.path);
  }
  return paths;
}

} // namespace quorvane
