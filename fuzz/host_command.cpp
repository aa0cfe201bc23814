// Parses arbitrary bytes as a command line of the headless host. A line that
// parses must parse again, to the same name and arguments, from the JSON
// written back from it; a refused one must give an error line that is one
// line of JSON carrying the error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvel/host/api/host_json.hpp"

using namespace corvel::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_command_line(line);
  if (parsed) {
    if (!parsed->arguments.is_object() || parsed->arguments.contains("cmd")) std::abort();
    // The command as a client would write it, "cmd" first.
    nlohmann::ordered_json written;
    written["cmd"] = parsed->name;
    for (const auto& [key, value] : parsed->arguments.items()) written[key] = value;
    const std::string text = compact(written);
    if (text.find('\n') != std::string::npos) std::abort();
    auto again = parse_command_line(text);
    if (!again) std::abort();
    if (compact(again->arguments) != compact(parsed->arguments) ||
        compact(again->name) != compact(parsed->name))
      std::abort();
    return 0;
  }
  const std::string answer = error_line(parsed.error().display());
  if (answer.find('\n') != std::string::npos) std::abort();
  const auto back = nlohmann::json::parse(answer, nullptr, false);
  if (back.is_discarded() || !back.is_object() || back.size() != 1 || !back["error"].is_string())
    std::abort();
  return 0;
}
