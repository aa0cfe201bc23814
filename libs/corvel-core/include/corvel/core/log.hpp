// Logging: one text line per record on standard output (or standard error),
// "timestamp level module: message". The filter comes from CORVEL_LOG: a level
// ("debug") optionally followed by per-module levels ("info,transport=debug").
// An unset or invalid filter means "info".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "corvel/core/error.hpp"

namespace corvel::core::log {

inline constexpr const char* kFilterVariable = "CORVEL_LOG";

enum class Target { Stdout, Stderr };

// A parsed filter: the default level and per-module overrides.
struct Filter {
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;

  spdlog::level::level_enum level_for(std::string_view module) const;
};

// Parses a filter text; none when any part of it is invalid.
std::optional<Filter> parse_filter(std::string_view text);

// Installs the process-wide log set-up. Safe to call again: the later call
// replaces the target and the filter of every logger. Fails, installing
// nothing, when the target's descriptor is not open (a logger there would
// write into whatever file takes that number next) or the logger cannot be
// made.
Result<void> init(Target target = Target::Stdout);

// What a program says when its logging cannot be set up, before it ends.
inline constexpr const char* kInitFailedText = "Unable to install global subscriber";

// `init`, or the end of the process: on failure kInitFailedText and the error
// go to standard error and the process exits with status 1. For `main`.
void init_or_exit(Target target = Target::Stdout);

// The logger of one module ("store", "transport", …), created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view module);

void flush();

}  // namespace corvel::core::log
