// The host's persistent state: its identity ("identity.json") and the devices
// paired with it ("devices.json"), each a small JSON file in one data
// directory. Nothing is cached: every call reads the file afresh, and every
// change rewrites the whole file through a private temporary file and an
// atomic rename.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/core/transport/identity.hpp"

namespace corvel::host {

// One paired device. The field order is also the key order in "devices.json".
struct PairedDevice {
  std::string device_id;    // as presented when pairing; compared byte for byte
  std::string name;         // display name as presented when pairing
  std::string secret_hash;  // `hash_secret` of the issued secret; the secret is never stored

  bool operator==(const PairedDevice&) const = default;
};

// The on-disk form of `HostIdentity`: its DER bytes, hex-encoded.
struct StoredIdentity {
  std::string certificate;
  std::string private_key;

  bool operator==(const StoredIdentity&) const = default;
};

// File formats. Reading accepts any key order and whitespace and ignores
// unknown keys; a known key that is missing, repeated or not a string fails
// with the JSON reader's text. Text that is not JSON fails with "parse error at
// byte <offset>": no error ever quotes the content, which holds secrets.
core::Result<StoredIdentity> parse_identity_json(std::string_view text);
// Compact: {"certificate":"…","private_key":"…"}, no whitespace or newline.
std::string serialize_identity_json(const StoredIdentity& identity);
core::Result<std::vector<PairedDevice>> parse_devices_json(std::string_view text);
// Pretty with a two-space indent, "[]" when empty, no trailing newline. Fails
// only on text that is not valid UTF-8.
core::Result<std::string> serialize_devices_json(std::span<const PairedDevice> devices);

class Store {
 public:
  // Creates `directory` (mode 0700) and its missing parents (mode 0777 less the
  // umask). Fails with "creating <directory>" caused by the I/O error. Reads
  // nothing; removes the temporary files an unfinished write left behind.
  static core::Result<Store> open(std::filesystem::path directory);

  const std::filesystem::path& directory() const noexcept { return directory_; }

  // The identity in "identity.json"; on first use a new one is generated and
  // saved. A damaged file is reported ("<path>: <what is wrong>"), never
  // replaced.
  core::Result<core::HostIdentity> load_identity() const;

  // Every paired device in file order; empty when "devices.json" is absent. A
  // damaged file fails with "<path>: <what is wrong>".
  core::Result<std::vector<PairedDevice>> devices() const;

  // Records a newly paired device at the end of the list, replacing any record
  // with the same id.
  core::Result<void> add_device(std::string_view device_id, std::string_view name, std::string_view secret);

  // Forgets `device_id`. The file is rewritten (created as "[]" if absent) even
  // when no record matched.
  core::Result<void> remove_device(std::string_view device_id);

  // The first record with this id whose secret hash matches `secret`, or none.
  // A wrong secret and an unknown id look the same.
  core::Result<std::optional<PairedDevice>> verify_device(std::string_view device_id,
                                                          std::string_view secret) const;

 private:
  explicit Store(std::filesystem::path directory)
      : directory_(std::move(directory)), lock_(std::make_unique<std::mutex>()) {}

  // Writes "devices.json"; the caller holds `lock_`.
  core::Result<void> save_devices(std::span<const PairedDevice> devices) const;

  // Replaces `path` with `bytes` through a temporary file of its own beside it
  // ("<name>.<random>.tmp": created exclusively, never through a link, mode
  // 0600, synced, renamed over the target, then the directory synced), so the
  // target holds either its old or its new content, also after a crash or a
  // power cut. A failed write removes its temporary file. Fails with the bare
  // I/O error.
  static core::Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

  std::filesystem::path directory_;
  // Serialises the read-modify-write of "devices.json" from the read to the
  // rename. Boxed so that the store can be
  // moved out of `open`.
  std::unique_ptr<std::mutex> lock_;
};

}  // namespace corvel::host
