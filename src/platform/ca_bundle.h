#pragma once

#include <optional>
#include <string>

// The ca_file setting: a bundle of PEM certificates trusted in place of the
// system's store.
namespace quorvane::ca_bundle {

// Nothing when `fd`, a regular file opened for reading, holds at least one
// PEM certificate, and every certificate in it can be read; otherwise what
// is wrong, as the end of a sentence that names the file ("holds no PEM
// certificate", ...).
std::optional<std::string> why_unusable(int fd);

} // namespace quorvane::ca_bundle
