#include "corvel/host/service/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvel/core/crypto.hpp"
#include "corvel/core/hex.hpp"
#include "corvel/core/pairing/pairing.hpp"

namespace corvel::host {
namespace {

using core::Error;
using core::fail;
using core::Result;
using nlohmann::json;

constexpr const char* kIdentityFile = "identity.json";
constexpr const char* kDevicesFile = "devices.json";

// Temporary files are "<file>.<12 hex digits>.tmp" beside their target.
constexpr const char* kTemporarySuffix = ".tmp";

constexpr std::array<const char*, 2> kIdentityKeys = {"certificate", "private_key"};
constexpr std::array<const char*, 3> kDeviceKeys = {"device_id", "name", "secret_hash"};

// ---------------------------------------------------------------------------
// JSON

// Parses `text`, refusing a record whose known key appears twice (the DOM
// alone would silently keep the last one). Records are the objects whose keys
// sit at `record_depth`: 1 for a top-level object, 2 for objects in a
// top-level array. Keys the reader does not know may repeat. Throws the
// reader's exceptions; a duplicate is returned as an error.
template <std::size_t N>
Result<json> parse_records(std::string_view text, int record_depth, const std::array<const char*, N>& known) {
  // Which known keys the current record has shown so far, by their index in `known`.
  std::array<bool, N> seen{};
  std::string duplicate;
  json doc = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
    // The parser reports an object's start at the depth outside it and its keys one deeper. For
    // records in a top-level array the start comes at depth 1 and the keys at 2. Objects nested
    // inside a record start deeper still, so they do not clear the flags.
    if (event == json::parse_event_t::object_start && depth == record_depth - 1) {
      seen.fill(false);
    } else if (event == json::parse_event_t::key && depth == record_depth && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < N; ++i) {
        if (key == known[i]) {
          // Parsing goes on after a duplicate, so a syntax error further along throws and is
          // reported instead.
          if (seen[i]) duplicate = key;
          seen[i] = true;
        }
      }
    }
    // Returning false would drop the value from the document.
    return true;
  });
  if (!duplicate.empty()) return fail(Error("duplicate key '" + duplicate + "'"));
  return doc;
}

// The string value of `key`: the reader's error when `record` is not an
// object, the key is missing or its value is not a string.
std::string string_field(const json& record, const char* key) {
  // Called only for its exception: a record that is not an object fails here with a type error.
  static_cast<void>(record.get_ref<const json::object_t&>());
  return record.at(key).get<std::string>();
}

// ---------------------------------------------------------------------------
// Files

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Call this right after the failing call, before anything else can change errno. In a return
// statement it runs before the destructor of `Fd` closes the file.
Error last_os_error() { return Error::system(errno); }

// The whole file, or the bare I/O error ("No such file or directory", …).
Result<std::string> read_file(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_os_error());
  std::string data;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    // Zero means the end of the file. An empty file is thus a success here and fails later, as
    // invalid JSON.
    if (n == 0) return data;
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Tells a file that does not exist yet from one that cannot be read, such as for lack of
// permission.
bool is_missing(const Error& error) { return error.has_code(std::errc::no_such_file_or_directory); }

// Removes the temporary files a write that never finished (a crash, a power
// cut) left in `directory`: regular files named "<file>.<12 hex digits>.tmp"
// for one of the store's files. Best effort; nothing else is touched.
void remove_leftovers(const std::filesystem::path& directory) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    for (const char* file : {kIdentityFile, kDevicesFile}) {
      const std::string prefix = std::string(file) + ".";
      if (name.size() != prefix.size() + 12 + std::strlen(kTemporarySuffix) || !name.starts_with(prefix) ||
          !name.ends_with(kTemporarySuffix)) {
        continue;
      }
      std::error_code type_ec;
      if (entry.is_symlink(type_ec) || !entry.is_regular_file(type_ec)) continue;
      ::unlink(entry.path().c_str());
    }
  }
}

// The reader's error without any of the text it was reading: a parse error
// keeps only the byte offset, since the reader's own message quotes the token
// (which may be part of a private key). The other errors the reader raises
// name only known keys and JSON types.
Error reader_error(const json::exception& e) {
  if (const auto* parse = dynamic_cast<const json::parse_error*>(&e)) {
    return Error("parse error at byte " + std::to_string(parse->byte));
  }
  return Error(e.what());
}

}  // namespace

// ---------------------------------------------------------------------------
// Formats

Result<StoredIdentity> parse_identity_json(std::string_view text) {
  try {
    auto doc = parse_records(text, 1, kIdentityKeys);
    if (!doc) return fail(std::move(doc).error());
    return StoredIdentity{string_field(*doc, "certificate"), string_field(*doc, "private_key")};
  } catch (const json::exception& e) {
    return fail(reader_error(e));
  }
}

std::string serialize_identity_json(const StoredIdentity& identity) {
  nlohmann::ordered_json doc;
  doc["certificate"] = identity.certificate;
  doc["private_key"] = identity.private_key;
  // Hex text is ASCII, so the strict UTF-8 check cannot fail here.
  return doc.dump();
}

Result<std::vector<PairedDevice>> parse_devices_json(std::string_view text) {
  try {
    auto doc = parse_records(text, 2, kDeviceKeys);
    if (!doc) return fail(std::move(doc).error());
    std::vector<PairedDevice> devices;
    for (const json& record : doc->get_ref<const json::array_t&>()) {
      devices.push_back(PairedDevice{string_field(record, "device_id"), string_field(record, "name"),
                                     string_field(record, "secret_hash")});
    }
    return devices;
  } catch (const json::exception& e) {
    return fail(reader_error(e));
  }
}

Result<std::string> serialize_devices_json(std::span<const PairedDevice> devices) {
  auto doc = nlohmann::ordered_json::array();
  for (const PairedDevice& device : devices) {
    nlohmann::ordered_json record;
    record["device_id"] = device.device_id;
    record["name"] = device.name;
    record["secret_hash"] = device.secret_hash;
    doc.push_back(std::move(record));
  }
  try {
    return doc.dump(2);
  } catch (const json::exception& e) {
    return fail(Error(e.what()));  // text that is not valid UTF-8
  }
}

// ---------------------------------------------------------------------------
// Store

Result<Store> Store::open(std::filesystem::path directory) {
  // The parents are made as any directory would be; the data directory itself
  // holds secrets and is private from the start.
  std::error_code ec;
  const auto parent = directory.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (!ec && ::mkdir(directory.c_str(), 0700) != 0) {
    const int error = errno;
    if (error != EEXIST || !std::filesystem::is_directory(directory)) {
      ec = std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category());
    }
  }
  if (ec) return fail(Error::system(ec).context("creating " + directory.string()));
  remove_leftovers(directory);
  return Store(std::move(directory));
}

Result<core::HostIdentity> Store::load_identity() const {
  const auto path = directory_ / kIdentityFile;
  auto text = read_file(path);
  if (!text) {
    if (!is_missing(text.error())) return fail(std::move(text).error());
    auto identity = core::HostIdentity::generate();
    if (!identity) return identity;
    const StoredIdentity stored{core::hex::encode(identity->certificate),
                                core::hex::encode(identity->private_key)};
    if (auto written = write_private(path, serialize_identity_json(stored)); !written) {
      return fail(std::move(written).error());
    }
    return identity;
  }

  // A damaged file is named in the error; its content never is.
  auto stored = parse_identity_json(*text);
  if (!stored) return fail(std::move(stored).error().context(path.string()));
  auto certificate = core::hex::decode(stored->certificate);
  if (!certificate) return fail(core::hex::to_error(certificate.error()).context(path.string()));
  auto private_key = core::hex::decode(stored->private_key);
  if (!private_key) return fail(core::hex::to_error(private_key.error()).context(path.string()));
  return core::HostIdentity{std::move(*certificate), std::move(*private_key)};
}

Result<std::vector<PairedDevice>> Store::devices() const {
  const auto path = directory_ / kDevicesFile;
  auto text = read_file(path);
  if (!text) {
    if (is_missing(text.error())) return std::vector<PairedDevice>{};
    return fail(std::move(text).error());
  }
  auto devices = parse_devices_json(*text);
  if (!devices) return fail(std::move(devices).error().context(path.string()));
  return devices;
}

Result<void> Store::add_device(std::string_view device_id, std::string_view name, std::string_view secret) {
  // Held from the read to the save. Otherwise two calls could start from the same list, and the
  // later save would undo the earlier change.
  const std::lock_guard guard(*lock_);
  auto list = devices();
  if (!list) return fail(std::move(list).error());
  // Adding a known id replaces its name and hash and moves it to the end, so the id stays unique.
  std::erase_if(*list, [&](const PairedDevice& d) { return d.device_id == device_id; });
  list->push_back(PairedDevice{std::string(device_id), std::string(name), core::hash_secret(secret)});
  return save_devices(*list);
}

Result<void> Store::remove_device(std::string_view device_id) {
  const std::lock_guard guard(*lock_);
  auto list = devices();
  if (!list) return fail(std::move(list).error());
  // An unknown id removes nothing; the list is still written again and the call succeeds.
  std::erase_if(*list, [&](const PairedDevice& d) { return d.device_id == device_id; });
  return save_devices(*list);
}

Result<std::optional<PairedDevice>> Store::verify_device(std::string_view device_id,
                                                         std::string_view secret) const {
  // The file holds only hashes, so the given secret is hashed the same way before comparing.
  const std::string hash = core::hash_secret(secret);
  auto list = devices();
  if (!list) return fail(std::move(list).error());
  for (PairedDevice& device : *list) {
    if (device.device_id == device_id && core::constant_time_eq(device.secret_hash, hash)) {
      return std::optional<PairedDevice>(std::move(device));
    }
  }
  // An unknown id and a wrong secret give the same answer, a success without a device; an error
  // means the list could not be read.
  return std::optional<PairedDevice>();
}

Result<void> Store::save_devices(std::span<const PairedDevice> devices) const {
  // Turned into text before any file is opened, so a name that is not valid UTF-8 fails with the
  // stored list untouched.
  auto text = serialize_devices_json(devices);
  if (!text) return fail(std::move(text).error());
  return write_private(directory_ / kDevicesFile, *text);
}

Result<void> Store::write_private(const std::filesystem::path& path, std::string_view bytes) {
  // A name of its own for every write, created here (O_EXCL) and never through
  // a link (O_NOFOLLOW): nobody else's file is written or renamed into place.
  std::filesystem::path tmp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    core::crypto::random_bytes(random);
    // Appended piece by piece: `"." + std::string` inserts at the front,
    // which GCC 12 misreads as an overlapping copy (-Wrestrict).
    tmp = path;
    tmp += '.';
    tmp += core::hex::encode(random);
    tmp += kTemporarySuffix;
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && (errno != EEXIST || attempt == 3)) return fail(last_os_error());
  }
  const Fd fd(raw);
  const auto failed = [&tmp](Error error) -> Result<void> {
    ::unlink(tmp.c_str());
    return fail(std::move(error));
  };
  // Whatever the umask, the target holds secrets and must be private.
  if (::fchmod(fd.get(), 0600) != 0) return failed(last_os_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return failed(last_os_error());
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return failed(last_os_error());
  // The rename is durable only once the directory itself is synced.
  const Fd directory(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return fail(last_os_error());
  if (::fsync(directory.get()) != 0 && errno != EINVAL) return fail(last_os_error());
  return {};
}

}  // namespace corvel::host
