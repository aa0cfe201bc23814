#include "corvel/host/service/store.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvel/core/hex.hpp"
#include "corvel/core/pairing/pairing.hpp"

namespace corvel::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Threads that are all joined when this goes out of scope (std::jthread
// without its stop token, which libc++ before LLVM 20 lacks).
class JoiningThreads {
 public:
  JoiningThreads() = default;
  JoiningThreads(const JoiningThreads&) = delete;
  JoiningThreads& operator=(const JoiningThreads&) = delete;
  ~JoiningThreads() {
    for (auto& thread : threads_) thread.join();
  }
  template <class F>
  void emplace_back(F&& body) {
    threads_.emplace_back(std::forward<F>(body));
  }

 private:
  std::vector<std::thread> threads_;
};

// Expected stored form of the secrets used below. Comparing these with file contents works only
// while hash_secret gives the same output for the same input.
const std::string kHashA = core::hash_secret("secret-a");
const std::string kHashB = core::hash_secret("secret-b");

// A fresh data directory per test, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvel-store-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string,
    // and root_ is taken from it only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "data";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed cleanup through ec instead of throwing out of
    // TearDown.
    fs::remove_all(root_, ec);
  }

  // Opens the store on dir_, creating the directory on first use; tests that plant files call this
  // first so that the directory exists. EXPECT is used because gtest's ASSERT macros need a
  // function returning void.
  Store open_store() {
    auto store = Store::open(dir_);
    EXPECT_TRUE(store.ok()) << store.error().display();
    return std::move(store).value();
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static unsigned current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777U;
  }
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path identity_path() const { return dir_ / "identity.json"; }
  fs::path devices_path() const { return dir_ / "devices.json"; }

  // The root is what TearDown deletes; dir_ lies one level below it and does not exist until a
  // store is opened.
  fs::path root_;
  fs::path dir_;
};

// Limits the size of files this process writes, for the length of a scope:
// a write past it fails with EFBIG ("File too large") instead of a signal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// Builds the exact text expected in devices.json: two-space indentation, fixed key order, no final
// newline, and "[]" for an empty list. Strings are inserted without JSON escaping, so pass only
// values that need none; tests with quotes or control characters spell out their expected text.
std::string canonical(const std::vector<PairedDevice>& devices) {
  if (devices.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    out += "  {\n    \"device_id\": \"" + d.device_id + "\",\n    \"name\": \"" + d.name +
           "\",\n    \"secret_hash\": \"" + d.secret_hash + "\"\n  }";
    out += i + 1 < devices.size() ? ",\n" : "\n";
  }
  return out + "]";
}

// --- Opening ---------------------------------------------------------------

TEST_F(StoreTest, OpenCreatesMissingParentsAndReadsNothing) {
  const fs::path nested = dir_ / "a" / "b";
  auto store = Store::open(nested);
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(fs::is_empty(nested));
  EXPECT_EQ(store->directory(), nested);
  EXPECT_TRUE(Store::open(nested).ok()) << "an existing directory is fine";
  EXPECT_EQ(mode(nested), 0700U) << "the data directory is private";
  EXPECT_EQ(mode(dir_ / "a"), 0777U & ~current_umask()) << "its parents are ordinary";
}

TEST_F(StoreTest, OpenUnderARegularFileFailsWithCreatingAndTheCause) {
  fs::create_directories(root_);
  write(root_ / "file", "x");
  const fs::path target = root_ / "file" / "data";
  auto store = Store::open(target);
  ASSERT_FALSE(store.ok());
  // text() holds only the outer message, while display() below appends the cause after a colon.
  EXPECT_EQ(store.error().text(), "creating " + target.string());
  ASSERT_NE(store.error().cause(), nullptr);
  EXPECT_TRUE(store.error().has_code(std::errc::not_a_directory)) << store.error().display();
  EXPECT_EQ(store.error().display(), "creating " + target.string() + ": Not a directory");
}

// --- Identity --------------------------------------------------------------

TEST_F(StoreTest, FirstLoadCreatesPrivateCompactIdentityThatLaterLoadsReturn) {
  Store store = open_store();
  auto first = store.load_identity();
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_FALSE(first->certificate.empty());
  EXPECT_FALSE(first->private_key.empty());

  const std::string bytes = read(identity_path());
  // Pins the file byte for byte: certificate first, no whitespace, no final newline, both values
  // hex encoded.
  EXPECT_EQ(bytes, "{\"certificate\":\"" + core::hex::encode(first->certificate) + "\",\"private_key\":\"" +
                       core::hex::encode(first->private_key) + "\"}");
  EXPECT_EQ(mode(identity_path()), 0600U);
  EXPECT_EQ(listing(), std::set<std::string>{"identity.json"}) << "the temporary file was renamed";

  auto second = store.load_identity();
  ASSERT_TRUE(second.ok()) << second.error().display();
  // A load that generated a new identity instead of reading the file would return different keys
  // here.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second->fingerprint(), first->fingerprint());
  EXPECT_EQ(read(identity_path()), bytes) << "loading never rewrites";
}

TEST_F(StoreTest, IdentityIsReadLeniently) {
  Store store = open_store();
  // Covers a byte order mark, CRLF line ends, swapped key order and mixed-case hex, where "0A0b"
  // decodes to 0x0a 0x0b. The unknown key "extra" may repeat, and the "certificate" nested inside
  // it neither counts as the real one nor triggers the duplicate check.
  write(identity_path(),
        "\xEF\xBB\xBF{\r\n  \"extra\": [1, {\"certificate\": 5}],\r\n  \"private_key\" : \"0A0b\",\r\n"
        "\t\"certificate\":\"FF00\" , \"extra\": null\r\n}\r\n");
  const std::string before = read(identity_path());
  auto identity = store.load_identity();
  ASSERT_TRUE(identity.ok()) << identity.error().display();
  EXPECT_EQ(identity->certificate, (std::vector<std::uint8_t>{0xff, 0x00}));
  EXPECT_EQ(identity->private_key, (std::vector<std::uint8_t>{0x0a, 0x0b}));
  EXPECT_EQ(read(identity_path()), before);
}

TEST_F(StoreTest, DamagedIdentityFailsAndIsLeftAsItWas) {
  struct Case {
    std::string content;
    std::string error;  // expected within the displayed error
  };
  // Covers missing keys, bad hex, a repeated known key, wrong types, a wrong top-level type and
  // broken syntax. The repeated certificate fails although both values are equal, and the last
  // case fails because of the text after a complete object.
  const Case cases[] = {
      {"{}", "key 'certificate' not found"},
      {R"({"certificate":"00"})", "key 'private_key' not found"},
      {R"({"certificate":"abc","private_key":"00"})", "hex input has an odd length"},
      {R"({"certificate":"00","private_key":"0g"})", "hex input contains a non-hex character"},
      {R"({"certificate":"00","private_key":"00","certificate":"00"})", "duplicate key 'certificate'"},
      {R"({"certificate":0,"private_key":"00"})", "type must be string, but is number"},
      {R"({"certificate":null,"private_key":"00"})", "type must be string, but is null"},
      {R"(["00","00"])", "actual type is array"},
      {"", "parse error"},
      {R"({"certificate":"00","private_key":"00"} x)", "parse error"},
  };
  Store store = open_store();
  for (const Case& c : cases) {
    write(identity_path(), c.content);
    auto identity = store.load_identity();
    ASSERT_FALSE(identity.ok()) << c.content;
    EXPECT_THAT(identity.error().display(), HasSubstr(c.error)) << c.content;
    // Unchanged bytes show that a damaged identity is not replaced by a new one; only an absent
    // file leads to generation.
    EXPECT_EQ(read(identity_path()), c.content);
  }
  EXPECT_EQ(listing(), std::set<std::string>{"identity.json"});
}

// A damaged identity file is named with the byte offset of the fault; no
// part of its content, which holds the private key, reaches the error.
TEST_F(StoreTest, DamagedIdentityErrorNamesTheFileAndOffsetButNoContent) {
  const std::string key = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
  const std::string whole = R"({"certificate":"0badcafe0badcafe","private_key":")" + key + R"("})";
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {whole.substr(0, whole.size() - 2), "parse error at byte"},  // the closing quote is gone
      {whole.substr(0, whole.size() - 20), "parse error at byte"},
      {whole.substr(0, 40), "parse error at byte"},
      {"{\"certificate\":\"00\",\"private_key\":" + key + "}", "parse error at byte"},  // unquoted
      {"{\"certificate\":\"00\",\"private_key\":\"" + key + "\x01\"}", "parse error at byte"},
      {"{\"certificate\":\"00\",\"private_key\":\"" + key + "zz\"}", "non-hex character"},
  };
  Store store = open_store();
  for (const Case& c : cases) {
    write(identity_path(), c.content);
    auto identity = store.load_identity();
    ASSERT_FALSE(identity.ok()) << c.content;
    const std::string shown = identity.error().display();
    EXPECT_THAT(shown, HasSubstr(identity_path().string() + ": ")) << shown;
    EXPECT_THAT(shown, HasSubstr(c.error)) << shown;
    for (std::size_t at = 0; at + 6 <= key.size(); ++at) {
      ASSERT_EQ(shown.find(key.substr(at, 6)), std::string::npos) << shown;
    }
  }
}

TEST_F(StoreTest, UnreadableIdentityIsAnErrorNotARegeneration) {
  Store store = open_store();
  // A directory at the file's path exists but cannot be read as a file. Unlike removed permission
  // bits, this also fails when the tests run as root.
  fs::create_directory(identity_path());
  auto identity = store.load_identity();
  ASSERT_FALSE(identity.ok());
  EXPECT_TRUE(identity.error().has_code(std::errc::is_a_directory)) << identity.error().display();
  EXPECT_TRUE(fs::is_directory(identity_path()));
}

TEST_F(StoreTest, FailedIdentityWriteLeavesNoFileBehind) {
  Store store = open_store();
  {
    const FileSizeLimit limit(16);  // the write stops part way
    auto identity = store.load_identity();
    ASSERT_FALSE(identity.ok());
    EXPECT_EQ(identity.error().display(), "File too large");
  }
  EXPECT_TRUE(fs::is_empty(dir_)) << "neither the identity nor its temporary file";
}

// --- Devices ---------------------------------------------------------------

TEST_F(StoreTest, MissingDevicesFileListsEmptyAndCreatesNothing) {
  Store store = open_store();
  auto devices = store.devices();
  ASSERT_TRUE(devices.ok()) << devices.error().display();
  EXPECT_TRUE(devices->empty());
  // The result has two layers: ok() says the lookup could be carried out, and the optional inside
  // says whether a device matched. No file means a successful lookup without a match.
  auto verified = store.verify_device("A", "secret-a");
  ASSERT_TRUE(verified.ok());
  EXPECT_FALSE(verified->has_value());
  EXPECT_TRUE(listing().empty());
}

TEST_F(StoreTest, ReaddingADeviceReplacesItAndMovesItToTheEnd) {
  Store store = open_store();
  ASSERT_TRUE(store.add_device("A", "iPad", "secret-a").ok());
  EXPECT_EQ(read(devices_path()), canonical({{"A", "iPad", kHashA}}));
  ASSERT_TRUE(store.add_device("B", "iPhone", "secret-b").ok());
  ASSERT_TRUE(store.add_device("A", "iPad Pro", "secret-new").ok());

  // Adding A, B, then A again gives B, A: the old record is dropped and the new one, with its new
  // name and hash, is appended.
  const std::vector<PairedDevice> expected = {{"B", "iPhone", kHashB},
                                              {"A", "iPad Pro", core::hash_secret("secret-new")}};
  auto devices = store.devices();
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(*devices, expected);
  EXPECT_EQ(read(devices_path()), canonical(expected));
  EXPECT_EQ(mode(devices_path()), 0600U);
  EXPECT_EQ(listing(), std::set<std::string>{"devices.json"});
}

TEST_F(StoreTest, RemovingRewritesTheFileEvenWhenNothingMatched) {
  Store store = open_store();
  // With no file yet, removing an unknown id still performs a write and so creates the file with
  // an empty list.
  ASSERT_TRUE(store.remove_device("nobody").ok());
  EXPECT_EQ(read(devices_path()), "[]");
  EXPECT_EQ(mode(devices_path()), 0600U);

  ASSERT_TRUE(store.add_device("A", "iPad", "secret-a").ok());
  ASSERT_TRUE(store.add_device("B", "iPhone", "secret-b").ok());
  ASSERT_TRUE(store.remove_device("a").ok()) << "ids compare byte for byte";
  ASSERT_TRUE(store.remove_device("A").ok());
  EXPECT_EQ(read(devices_path()), canonical({{"B", "iPhone", kHashB}}));
  ASSERT_TRUE(store.remove_device("B").ok());
  EXPECT_EQ(read(devices_path()), "[]");
}

TEST_F(StoreTest, VerifyNeedsTheExactIdAndItsSecret) {
  Store store = open_store();
  ASSERT_TRUE(store.add_device("Device-A", "iPad", "secret-a").ok());
  ASSERT_TRUE(store.add_device("Device-B", "iPhone", "secret-b").ok());
  struct Case {
    const char* id;
    const char* secret;
    bool admitted;
  };
  // Each rejected pair differs from a stored one in a single respect: the other device's secret,
  // letter case, a trailing space or an unknown id. The empty pair matches nothing either.
  const Case cases[] = {
      {"Device-A", "secret-a", true},  {"Device-B", "secret-b", true},
      {"Device-A", "secret-b", false}, {"Device-A", "secret-A", false},
      {"device-a", "secret-a", false}, {"Device-A ", "secret-a", false},
      {"Device-C", "secret-a", false}, {"", "", false},
  };
  for (const Case& c : cases) {
    auto verified = store.verify_device(c.id, c.secret);
    // A rejected pair is still a successful call; only the optional tells the two outcomes apart.
    ASSERT_TRUE(verified.ok()) << verified.error().display();
    EXPECT_EQ(verified->has_value(), c.admitted) << c.id << " / " << c.secret;
    if (verified->has_value()) {
      EXPECT_EQ((*verified)->device_id, c.id);
    }
  }
}

TEST_F(StoreTest, VerifySkipsARecordWhoseHashDoesNotMatch) {
  // Only a hand-edited file holds one id twice; the walk goes on past the
  // first record to the one whose hash matches.
  Store store = open_store();
  // The first record has the right id but the wrong hash, and the last two both match. Getting
  // "new" rather than "newer" shows that the first match in file order wins.
  write(devices_path(), canonical({{"A", "old", kHashB}, {"A", "new", kHashA}, {"A", "newer", kHashA}}));
  auto verified = store.verify_device("A", "secret-a");
  ASSERT_TRUE(verified.ok());
  ASSERT_TRUE(verified->has_value());
  EXPECT_EQ((*verified)->name, "new");
}

TEST_F(StoreTest, HandEditedDevicesFileIsReadAndRewrittenCanonically) {
  Store store = open_store();
  // The unknown key "note" may hold nested known names and may repeat, and the record's keys may
  // come in any order.
  write(devices_path(), "\r\n[ {\"secret_hash\": \"" + kHashA +
                            "\",\r\n\"note\": {\"device_id\": 1, \"name\": [null]}, \"note\": 2,\r\n"
                            "  \"name\" :\"Caf\\u00e9 \\\"iPad\\\"\", \"device_id\":\"A\"},\r\n"
                            "{\"name\":\"B\",\"device_id\":\"B\",\"secret_hash\":\"" +
                            kHashB + "\"}]\r\n");
  const std::vector<PairedDevice> expected = {{"A", "Caf\xC3\xA9 \"iPad\"", kHashA}, {"B", "B", kHashB}};
  auto devices = store.devices();
  ASSERT_TRUE(devices.ok()) << devices.error().display();
  EXPECT_EQ(*devices, expected);

  ASSERT_TRUE(store.remove_device("nobody").ok());
  EXPECT_EQ(read(devices_path()),
            "[\n  {\n    \"device_id\": \"A\",\n    \"name\": \"Caf\xC3\xA9 \\\"iPad\\\"\",\n"
            "    \"secret_hash\": \"" +
                kHashA + "\"\n  },\n" +
                "  {\n    \"device_id\": \"B\",\n    \"name\": \"B\",\n"
                "    \"secret_hash\": \"" +
                kHashB + "\"\n  }\n]");
}

TEST_F(StoreTest, MalformedDevicesFileFailsEveryOperationAndIsNotRewritten) {
  struct Case {
    std::string content;
    std::string error;
  };
  // One bad record fails the whole file, even after a good one, as in the case with the doubled
  // device_id. The value "h" draws no complaint, so the errors come from structure and types and
  // not from the form of the hash.
  const Case cases[] = {
      {"", "parse error"},
      {"[", "parse error"},
      {"{}", "actual type is object"},
      {"[\"A\"]", "actual type is string"},
      {R"([{"device_id":"A","name":"n"}])", "key 'secret_hash' not found"},
      {R"([{"device_id":"A","name":"n","secret_hash":"h","name":"m"}])", "duplicate key 'name'"},
      {R"([{"device_id":"A","name":"n","secret_hash":"h"},{"device_id":"B","device_id":"B","name":"n","secret_hash":"h"}])",
       "duplicate key 'device_id'"},
      {R"([{"device_id":"A","name":true,"secret_hash":"h"}])", "type must be string, but is boolean"},
  };
  Store store = open_store();
  for (const Case& c : cases) {
    write(devices_path(), c.content);
    auto devices = store.devices();
    ASSERT_FALSE(devices.ok()) << c.content;
    EXPECT_THAT(devices.error().display(), HasSubstr(c.error)) << c.content;
    auto verified = store.verify_device("A", "secret-a");
    ASSERT_FALSE(verified.ok()) << c.content;
    // Verifying and adding report the same error as listing, so a damaged file never looks like an
    // unknown device or an empty list.
    EXPECT_EQ(verified.error().display(), devices.error().display());
    auto added = store.add_device("C", "n", "s");
    ASSERT_FALSE(added.ok()) << c.content;
    EXPECT_EQ(added.error().display(), devices.error().display());
    EXPECT_FALSE(store.remove_device("A").ok()) << c.content;
    // Adding and removing have to parse the old list before writing; otherwise either one would
    // have overwritten the content here.
    EXPECT_EQ(read(devices_path()), c.content);
  }
  EXPECT_EQ(listing(), std::set<std::string>{"devices.json"});
}

// What a write cut short (a crash) left is removed when the store opens;
// other files, and links that look like leftovers, are not touched.
TEST_F(StoreTest, LeftoverTemporaryFilesAreRemovedWhenTheStoreOpens) {
  {
    Store store = open_store();
    ASSERT_TRUE(store.add_device("A", "iPad", "secret-a").ok());
  }
  write(dir_ / "devices.json.0123456789ab.tmp", "[{\"half written");
  write(dir_ / "identity.json.abcdef012345.tmp", "{\"certif");
  write(dir_ / "devices.tmp", "someone else's");
  write(dir_ / "devices.json.0123.tmp", "not one of ours");
  write(root_ / "outside", "kept");
  fs::create_symlink(root_ / "outside", dir_ / "devices.json.aaaaaaaaaaaa.tmp");

  Store store = open_store();
  EXPECT_EQ(listing(), (std::set<std::string>{"devices.json", "devices.tmp", "devices.json.0123.tmp",
                                              "devices.json.aaaaaaaaaaaa.tmp"}));
  EXPECT_EQ(read(root_ / "outside"), "kept");
  ASSERT_TRUE(store.add_device("B", "iPhone", "secret-b").ok());
  EXPECT_EQ(read(devices_path()), canonical({{"A", "iPad", kHashA}, {"B", "iPhone", kHashB}}));
  EXPECT_EQ(mode(devices_path()), 0600U);
}

TEST_F(StoreTest, FailedWriteKeepsTheOldContent) {
  Store store = open_store();
  ASSERT_TRUE(store.add_device("A", "iPad", "secret-a").ok());
  const std::string before = read(devices_path());
  {
    const FileSizeLimit limit(before.size() + 10);  // the new list does not fit
    auto added = store.add_device("B", "iPhone", "secret-b");
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().display(), "File too large") << "the bare OS error";
    EXPECT_EQ(read(devices_path()), before);
    EXPECT_EQ(listing(), std::set<std::string>{"devices.json"}) << "the temporary file is removed";
  }
  EXPECT_TRUE(store.add_device("B", "iPhone", "secret-b").ok());
}

TEST_F(StoreTest, UnreadableDevicesFileIsAnError) {
  Store store = open_store();
  fs::create_directory(devices_path());
  auto devices = store.devices();
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().display(), "Is a directory");
  // Adding must read the existing list first, so it fails as well instead of starting from an
  // empty one.
  EXPECT_FALSE(store.add_device("A", "iPad", "secret-a").ok());
  EXPECT_TRUE(fs::is_empty(devices_path()));
}

// Two stores on one directory (two processes, say) share no lock: each write
// goes through its own temporary file, so the file is always one whole list.
TEST_F(StoreTest, WritersWithoutASharedLockNeverMixTheirFiles) {
  Store first = open_store();
  Store second = open_store();
  std::atomic<bool> done{false};
  std::atomic<int> damaged{0};
  {
    JoiningThreads threads;
    for (Store* store : {&first, &second}) {
      threads.emplace_back([store, &done] {
        for (int i = 0; i < 60; ++i) {
          const std::string id = std::to_string(i) + std::string(static_cast<std::size_t>(200 + i * 7), 'x');
          EXPECT_TRUE(store->add_device(id, "n", "s").ok());
        }
        done = true;
      });
    }
    threads.emplace_back([this, &done, &damaged] {
      while (!done) {
        const std::string text = read(devices_path());
        if (!text.empty() && !parse_devices_json(text).ok()) ++damaged;
      }
    });
  }
  EXPECT_EQ(damaged, 0);
  auto devices = first.devices();
  ASSERT_TRUE(devices.ok()) << devices.error().display();
  EXPECT_EQ(listing(), std::set<std::string>{"devices.json"});
}

TEST_F(StoreTest, ConcurrentAddsLoseNoUpdate) {
  Store store = open_store();
  constexpr int kThreads = 6;
  constexpr int kPerThread = 15;
  {
    JoiningThreads threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          auto added = store.add_device(id, "device " + id, "secret " + id);
          EXPECT_TRUE(added.ok()) << added.error().display();
          auto verified = store.verify_device(id, "secret " + id);
          EXPECT_TRUE(verified.ok() && verified->has_value()) << id;
        }
      });
    }
  }
  auto devices = store.devices();
  ASSERT_TRUE(devices.ok()) << devices.error().display();
  std::set<std::string> ids;
  for (const auto& d : *devices) ids.insert(d.device_id);
  EXPECT_EQ(devices->size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kPerThread});
}

// --- Formats ---------------------------------------------------------------

TEST(StoreFormats, DevicesAreWrittenAsEscapedUtf8AndReadBack) {
  // Quotes, backslash, tab and the control byte 0x01 must come out escaped, while two-byte and
  // four-byte UTF-8 sequences pass through raw. Empty strings are valid in all three fields.
  const std::vector<PairedDevice> devices = {
      {"id \"1\"", "back\\slash\ttab\x01 \xC3\xBC \xF0\x9F\x93\xB1", "h"},
      {"", "", ""},
  };
  auto text = serialize_devices_json(devices);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[\n  {\n    \"device_id\": \"id \\\"1\\\"\",\n"
            "    \"name\": \"back\\\\slash\\ttab\\u0001 \xC3\xBC \xF0\x9F\x93\xB1\",\n"
            "    \"secret_hash\": \"h\"\n  },\n"
            "  {\n    \"device_id\": \"\",\n    \"name\": \"\",\n    \"secret_hash\": \"\"\n  }\n]");
  auto parsed = parse_devices_json(*text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  EXPECT_EQ(*parsed, devices);
  EXPECT_EQ(*serialize_devices_json({}), "[]");
}

TEST(StoreFormats, TextThatIsNotUtf8CannotBeWritten) {
  // The byte 0xFF cannot occur in valid UTF-8. Serializing reports an error instead of
  // substituting a character, and parsing rejects the same byte below.
  const std::vector<PairedDevice> devices = {{"A", "bad \xFF", "h"}};
  auto text = serialize_devices_json(devices);
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(text.error().display(), HasSubstr("invalid UTF-8"));
  EXPECT_FALSE(
      parse_devices_json("[{\"device_id\":\"A\",\"name\":\"bad \xFF\",\"secret_hash\":\"h\"}]").ok());
}

TEST(StoreFormats, IdentityRoundTrips) {
  // StoredIdentity carries the hex text as it appears in the file, whereas load_identity returns
  // decoded bytes. The round trip here therefore involves no hex conversion.
  const StoredIdentity identity{"30820101", "3041"};
  EXPECT_EQ(serialize_identity_json(identity), R"({"certificate":"30820101","private_key":"3041"})");
  auto parsed = parse_identity_json(serialize_identity_json(identity));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, identity);
}

}  // namespace
}  // namespace corvel::host
