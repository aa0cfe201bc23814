// The command line of corvel-viewer.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "corvel/core/error.hpp"
#include "viewer/link.hpp"

namespace corvel::viewer {

struct ViewerOptions {
  LinkOptions link;
  int width = 1280;  // the window's first size
  int height = 720;
  bool fullscreen = false;
  bool stats = false;  // the statistics on standard output, every second
};

std::string usage_text();

// Options from the arguments after the program name; `default_data_dir` is
// used unless --data-dir names another. Fails with a message for the user.
core::Result<ViewerOptions> parse_viewer_args(std::span<const std::string_view> args,
                                              const std::filesystem::path& default_data_dir);

}  // namespace corvel::viewer
