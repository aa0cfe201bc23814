// The store under `kill -9`: a process that keeps rewriting its files, the
// device list and new identities, is killed at random moments; every time,
// each file is whole (old or new, or not yet there for an identity being
// created), and what a write left behind goes when the store opens again.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvel/core/hex.hpp"
#include "corvel/host/service/store.hpp"
#include "support/process.hpp"

namespace corvel::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kills per run; the soak in bench/ runs more (CORVEL_STORE_KILLS).
int kill_count() {
  if (const char* text = std::getenv("CORVEL_STORE_KILLS")) return std::max(1, std::atoi(text));
  return 50;
}

// The files in `directory` other than the store's own, by name.
std::vector<std::string> strangers(const fs::path& directory) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name != "identity.json" && name != "devices.json") out.push_back(name);
  }
  return out;
}

bool has_temporary(const fs::path& directory, std::string_view file) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(std::string(file) + ".") && name.ends_with(".tmp")) return true;
  }
  return false;
}

TEST(StoreUnderKill, EveryFileIsWholeAfterAKillAtAnyMoment) {
  const fs::path root = fs::temp_directory_path() / ("corvel-store-kill-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path data = root / "data";
  const fs::path identities = root / "identities";
  std::mt19937 random(12345);
  std::string identity;
  // Kills that cut a write short, as the temporary files they left show.
  int cut_devices = 0, cut_identities = 0, identities_checked = 0;
  for (int run = 0; run < kill_count(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto writer =
        ::Process::spawn({CORVEL_TEST_STORE_WRITER, data.string(), identities.string()}, root / "log.txt");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->read_line()) << "the writer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    writer->signal(SIGKILL);
    EXPECT_EQ(writer->wait_exit(), -1);
    writer.reset();

    if (has_temporary(data, "devices.json")) ++cut_devices;
    auto store = Store::open(data);
    ASSERT_TRUE(store.ok()) << store.error().display();
    auto devices = store->devices();
    ASSERT_TRUE(devices.ok()) << devices.error().display();
    auto loaded = store->load_identity();
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    const std::string now = std::string(loaded->private_key.begin(), loaded->private_key.end());
    if (identity.empty()) identity = now;
    EXPECT_EQ(now, identity) << "the identity is never replaced";
    EXPECT_EQ(strangers(data), std::vector<std::string>()) << "left behind";

    // Each new identity is there whole, or not at all when its write was cut.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(identities, ec)) {
      const fs::path dir = entry.path();
      if (has_temporary(dir, "identity.json")) ++cut_identities;
      auto fresh = Store::open(dir);
      ASSERT_TRUE(fresh.ok()) << fresh.error().display();
      EXPECT_EQ(strangers(dir), std::vector<std::string>()) << dir << ": left behind";
      if (!fs::exists(dir / "identity.json")) continue;
      ++identities_checked;
      auto text = std::ifstream(dir / "identity.json");
      const std::string content((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
      auto parsed = parse_identity_json(content);
      ASSERT_TRUE(parsed.ok()) << dir << ": " << parsed.error().display();
      auto whole = fresh->load_identity();
      ASSERT_TRUE(whole.ok()) << dir << ": " << whole.error().display();
      EXPECT_EQ(core::hex::encode(whole->certificate), parsed->certificate);
    }
    fs::remove_all(identities);
  }
  std::printf("%d kills: %d cut a devices.json write, %d an identity write; %d new identities whole\n",
              kill_count(), cut_devices, cut_identities, identities_checked);
  EXPECT_GT(identities_checked, 0);
  // Enough kills land inside an identity's write for this to hold.
  if (kill_count() >= 20) {
    EXPECT_GT(cut_identities, 0);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvel::host
