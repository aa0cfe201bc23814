#include "device/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvel::device {

using core::Error;
using core::fail;

namespace {

bool is_lower_hex_64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<DeviceState> parse_state(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return fail(Error("it is not valid JSON"));
  if (!json.is_object()) return fail(Error("it is not a JSON object"));
  DeviceState state;
  const std::pair<const char*, std::string*> fields[] = {
      {"device_id", &state.device_id}, {"device_name", &state.device_name},
      {"secret", &state.secret},       {"host_fingerprint", &state.host_fingerprint},
      {"host_name", &state.host_name},
  };
  for (const auto& [key, into] : fields) {
    const auto it = json.find(key);
    if (it == json.end()) return fail(Error(fmt::format("\"{}\" is missing", key)));
    if (!it->is_string()) return fail(Error(fmt::format("\"{}\" is not a string", key)));
    *into = it->get<std::string>();
  }
  if (state.device_id.empty()) return fail(Error("\"device_id\" is empty"));
  if (!is_lower_hex_64(state.secret)) return fail(Error("\"secret\" is not 64 lower-case hex digits"));
  if (!is_lower_hex_64(state.host_fingerprint)) {
    return fail(Error("\"host_fingerprint\" is not 64 lower-case hex digits"));
  }
  return state;
}

std::string format_state(const DeviceState& state) {
  nlohmann::ordered_json json;
  json["device_id"] = state.device_id;
  json["device_name"] = state.device_name;
  json["secret"] = state.secret;
  json["host_fingerprint"] = state.host_fingerprint;
  json["host_name"] = state.host_name;
  // Texts that are not UTF-8 are written with U+FFFD in place of bad bytes.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<DeviceState> load_state(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::system(errno).context(fmt::format("reading {}", path.string())));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(Error::system(EIO).context(fmt::format("reading {}", path.string())));
  auto state = parse_state(text.str());
  if (!state)
    return fail(std::move(state).error().context(fmt::format("state file {} is damaged", path.string())));
  return state;
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
  const auto context = [&](int errnum) {
    return Error::system(errnum).context(fmt::format("writing {}", path.string()));
  };
  const std::filesystem::path tmp = path.string() + fmt::format(".tmp-{}", ::getpid());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(context(errno));
  const auto abandon = [&](int errnum) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return fail(context(errnum));
  };
  // The umask may only narrow 0600; set it outright in case the file existed.
  if (::fchmod(fd.get(), 0600) != 0) return abandon(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (::close(fd.release()) != 0) {
    const int errnum = errno;
    ::unlink(tmp.c_str());
    return fail(context(errnum));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(tmp.c_str());
    return fail(context(errnum));
  }
  // Make the rename itself durable; a failure here leaves a good file behind.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

Result<void> save_state(const std::filesystem::path& path, const DeviceState& state) {
  return write_private_file(path, format_state(state));
}

}  // namespace corvel::device
