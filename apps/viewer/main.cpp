// corvel-viewer: makes this computer a Corvel display with keyboard and pointer.
// Run with --help for the commands.
#include <cstdio>
#include <string_view>
#include <vector>

#include "corvel/core/log.hpp"
#include "corvel/core/system/paths.hpp"
#include "viewer/options.hpp"
#include "window.hpp"

int main(int argc, char** argv) {
  using namespace corvel;
  core::log::init_or_exit(core::log::Target::Stderr);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (const std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(viewer::usage_text().c_str(), stdout);
      return 0;
    }
  }
  auto options = viewer::parse_viewer_args(args, core::data_directory("corvel-viewer"));
  if (!options) {
    std::fprintf(stderr, "corvel-viewer: %s\n(see corvel-viewer --help)\n",
                 options.error().display().c_str());
    return 2;
  }
  return viewer::run_window(*options);
}
