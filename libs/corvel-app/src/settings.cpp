#include "corvel/app/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "corvel/core/fs/atomic_file.hpp"

namespace corvel::desktop {

namespace {

// A SAX pass over the file: the top level must be an object; its three known
// keys must be booleans given once; everything else is skipped whole.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  StoredSettings settings;
  bool failed = false;

  bool null() override { return value(std::nullopt); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t) override { return value(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
  bool string(string_t&) override { return value(std::nullopt); }
  bool binary(binary_t&) override { return value(std::nullopt); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_is_object_ = true;
    } else if (known_value()) {
      return fail();
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || known_value()) return fail();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = std::nullopt;
    static constexpr std::array<std::string_view, 3> kKeys = {"showInDock", "keepAwake", "fitToIphone"};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (k == kKeys[i]) {
        if (seen_[i]) return fail();
        seen_[i] = true;
        current_ = i;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

  bool complete() const { return !failed && top_is_object_; }

 private:
  // Whether the value about to be read belongs to one of the known keys.
  bool known_value() const { return depth_ == 1 && current_.has_value(); }

  bool value(std::optional<bool> v) {
    if (depth_ == 0) return fail();  // a bare value at the top
    if (!known_value()) return true;
    if (!v) return fail();
    bool* fields[] = {&settings.show_in_dock, &settings.keep_awake, &settings.fit_to_iphone};
    *fields[*current_] = *v;
    return true;
  }
  bool fail() {
    failed = true;
    return false;
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  std::optional<std::size_t> current_;
  std::array<bool, 3> seen_{};
};

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string serialize_settings(const StoredSettings& s) {
  return std::string("{\n  \"showInDock\": ") + flag(s.show_in_dock) +
         ",\n  \"keepAwake\": " + flag(s.keep_awake) + ",\n  \"fitToIphone\": " + flag(s.fit_to_iphone) +
         "\n}";
}

StoredSettings parse_settings(std::string_view text) {
  SettingsReader reader;
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                                nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!parsed || !reader.complete()) return StoredSettings{};
  return reader.settings;
}

StoredSettings load_settings(const std::filesystem::path& dir) {
  std::ifstream file(dir / kSettingsFileName, std::ios::binary);
  if (!file) return StoredSettings{};
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return StoredSettings{};
  return parse_settings(text.str());
}

core::Result<void> save_settings(const std::filesystem::path& dir, const StoredSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail(core::Error::system(ec).context("creating " + dir.string()));
  const std::filesystem::path path = dir / kSettingsFileName;
  const std::string text = serialize_settings(settings);
  auto written = core::write_file_atomically(path, text, 0644);
  if (!written) return core::fail(std::move(written).error().context("writing " + path.string()));
  return {};
}

}  // namespace corvel::desktop
