#pragma once

#include <cstdio>
#include <memory>

namespace quorvane {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A C stream closed on every path out of the scope that opened it.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

} // namespace quorvane
