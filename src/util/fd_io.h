#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

// Whole reads and writes on a descriptor: short transfers and EINTR are the
// loops' business, the caller only says what failed.
namespace quorvane::fd_io {

// The rest of `fd` from where it stands into `out`, at most `limit` bytes:
// std::errc::file_too_large when there are more. `size_hint` (what fstat
// said) sizes the buffer up front, plus the one byte that tells a file that
// grew since.
std::error_code read_whole(int fd, std::string& out, std::size_t limit, std::size_t size_hint = 0);

// All of `data`, from `offset` (nothing: where the descriptor stands, as an
// O_APPEND file wants).
std::error_code write_whole(int fd, std::string_view data,
                            std::optional<off_t> offset = std::nullopt);

} // namespace quorvane::fd_io
