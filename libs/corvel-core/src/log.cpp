#include "corvel/core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace corvel::core::log {
namespace {

struct Setup {
  std::mutex mutex;
  spdlog::sink_ptr sink;
  Filter filter;
};

Setup& setup() {
  static Setup s;
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& [name, level] : kLevels) {
    if (text == name) return level;
  }
  return std::nullopt;
}

spdlog::sink_ptr make_sink(Target target) {
  spdlog::sink_ptr sink;
  if (target == Target::Stderr) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %-5l %n: %v",
                                                                  spdlog::pattern_time_type::utc));
  return sink;
}

Filter filter_from_environment() {
  const char* text = std::getenv(kFilterVariable);
  if (text == nullptr) return Filter{};
  // Text that does not parse is dropped whole, leaving the default filter rather than a partly
  // applied one.
  return parse_filter(text).value_or(Filter{});
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view module) const {
  // The first entry for a module wins, so with "net=debug,net=off" the module net logs at debug.
  for (const auto& [name, lvl] : modules) {
    if (name == module) return lvl;
  }
  return level;
}

// Takes comma-separated parts, each a bare default level or module=level. "warn,net=debug" sets
// the default to warn and adds one entry for net; a second bare level, an empty module name or an
// unknown level refuses the text.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  bool have_default = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) return std::nullopt;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level || have_default) return std::nullopt;
      filter.level = *level;
      have_default = true;
    } else {
      auto level = parse_level(part.substr(eq + 1));
      if (!level || eq == 0) return std::nullopt;
      filter.modules.emplace_back(std::string(part.substr(0, eq)), *level);
    }
  }
  if (!have_default && filter.modules.empty()) return std::nullopt;
  return filter;
}

Result<void> init(Target target) {
  const int fd = target == Target::Stderr ? STDERR_FILENO : STDOUT_FILENO;
  if (::fcntl(fd, F_GETFD) == -1) {
    return fail(
        Error::system(errno).context(target == Target::Stderr ? "standard error" : "standard output"));
  }
  spdlog::sink_ptr sink;
  try {
    sink = make_sink(target);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("making the log sink"));
  }
  auto& s = setup();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
  s.filter = filter_from_environment();
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    logger->sinks().assign(1, s.sink);
    logger->set_level(s.filter.level_for(logger->name()));
  });
  return {};
}

void init_or_exit(Target target) {
  auto installed = init(target);
  if (installed) return;
  std::fprintf(stderr, "%s: %s\n", kInitFailedText, installed.error().display().c_str());
  std::exit(1);
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  auto& s = setup();
  std::lock_guard lock(s.mutex);
  std::string name(module);
  // The lookup and the registration below happen under one lock, because spdlog throws when a name
  // is registered twice.
  if (auto existing = spdlog::get(name)) return existing;
  if (!s.sink) {
    s.sink = make_sink(Target::Stdout);
    s.filter = filter_from_environment();
  }
  auto logger = std::make_shared<spdlog::logger>(name, s.sink);
  logger->set_level(s.filter.level_for(name));
  // Warnings and worse are flushed at once; lower levels may stay buffered until a later flush.
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

void flush() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

}  // namespace corvel::core::log
