// The store under `kill -9`: a process that keeps rewriting its files is
// killed at random moments; every time, each file is whole (old or new), and
// what a write left behind goes when the store opens again.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

TEST(StoreUnderKill, EveryFileIsWholeAfterAKillAtAnyMoment) {
  const fs::path root = fs::temp_directory_path() / ("corvel-store-kill-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path data = root / "data";
  std::mt19937 random(12345);
  std::string identity;
  for (int run = 0; run < kill_count(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto writer = ::Process::spawn({CORVEL_TEST_STORE_WRITER, data.string()}, root / "log.txt");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->read_line()) << "the writer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    writer->signal(SIGKILL);
    EXPECT_EQ(writer->wait_exit(), -1);
    writer.reset();

    auto store = Store::open(data);
    ASSERT_TRUE(store.ok()) << store.error().display();
    auto devices = store->devices();
    ASSERT_TRUE(devices.ok()) << devices.error().display();
    auto loaded = store->load_identity();
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    const std::string now = std::string(loaded->private_key.begin(), loaded->private_key.end());
    if (identity.empty()) identity = now;
    EXPECT_EQ(now, identity) << "the identity is never replaced";
    for (const auto& entry : fs::directory_iterator(data)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "identity.json" || name == "devices.json") << name << " left behind";
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvel::host
