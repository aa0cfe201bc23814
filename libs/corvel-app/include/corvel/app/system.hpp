// The system the commands ask about, as this platform answers it: every
// front-end that runs the commands (the window's page, corvel-host's JSON
// lines) uses the same answers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/app/app.hpp"
#include "corvel/host/platform/media.hpp"

namespace corvel::desktop {

// `SystemAccess` over the platform surface, with the permissions and the
// fitted display of `media`. `addresses` lists the addresses a pairing link
// names; `data_dir` is where "settings.json" lives.
SystemAccess platform_system_access(std::shared_ptr<host::MediaPlatform> media,
                                    std::function<std::vector<std::string>()> addresses,
                                    std::function<core::Result<std::filesystem::path>()> data_dir);

}  // namespace corvel::desktop
