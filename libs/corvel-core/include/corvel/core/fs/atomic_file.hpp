// Replacing a file whole: readers, and a program killed half-way through a
// write, see the old contents or the new, never a mix or an empty file.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "corvel/core/error.hpp"

namespace corvel::core {

// How a temporary of `write_file_atomically` is named: "<target>.<12 hex
// digits><suffix>", so that leftovers of a killed writer can be recognised.
inline constexpr std::string_view kAtomicTemporarySuffix = ".tmp";

// Writes `bytes` to `path` through a temporary of its own in the same folder:
// created here (O_EXCL) and never through a link (O_NOFOLLOW), given `mode`
// whatever the umask, synced, renamed over `path`, and the folder synced so
// that the rename is durable. On failure the temporary is removed and `path`
// keeps what it held, and the error is the system's own, for the caller to
// put in context.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace corvel::core
