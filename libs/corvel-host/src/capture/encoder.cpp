#include "corvel/host/capture/encoder.hpp"

#include "corvel/core/log.hpp"

namespace corvel::host {

core::Result<EncoderEntry> choose_encoder(std::span<const EncoderEntry> list, const EncoderParams& probe) {
  const auto log = core::log::get("capture");
  std::optional<core::Error> last;
  for (const auto& entry : list) {
    auto opened = entry.open ? entry.open(probe) : core::Result<std::unique_ptr<Encoder>>(
                                                       core::fail(core::Error("no way to open it")));
    if (opened) {
      log->info("encoder: {} ({} pictures)", entry.name, to_string(entry.input));
      return entry;
    }
    log->info("encoder {} unavailable: {}", entry.name, opened.error());
    last = std::move(opened).error();
  }
  if (last) return core::fail(core::Error("no H.264 encoder could be opened", std::move(*last)));
  return core::fail(core::Error("no H.264 encoder could be opened"));
}

}  // namespace corvel::host
