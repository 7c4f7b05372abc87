#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The ca_file setting: a bundle of PEM certificates trusted in place of the
// system's store.
namespace quorvane::ca_bundle {

// Nothing when `file` is a regular file holding at least one PEM certificate
// that can be read, and every certificate in it can; otherwise what is wrong,
// as the end of a sentence that names the file ("cannot be read: ...",
// "holds no PEM certificate", ...). A FIFO or a device is refused before it is
// read, so it can neither block the run nor feed it without end.
std::optional<std::string> why_unusable(const std::filesystem::path& file);

} // namespace quorvane::ca_bundle
