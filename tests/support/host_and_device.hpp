// corvel-host and corvel-device as processes, as the end-to-end tests drive
// them: the host's JSON lines (commands, answers, events), pairing a device
// with the user's approval, device sessions and their JSON summaries, ffprobe
// on what a device saved. Needs CORVEL_HOST_BINARY and CORVEL_DEVICE_BINARY.
#pragma once

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

using nlohmann::json;

// Runs a shell-free command and returns its standard output; none when it
// could not run or failed.
std::optional<std::string> output_of(const std::vector<std::string>& args, const fs::path& log) {
  auto process = Process::spawn(args, log, /*keep_display=*/true);
  if (!process) return std::nullopt;
  process->close_input();
  std::string out;
  while (auto line = process->read_line()) out += *line + "\n";
  if (process->wait_exit() != 0) return std::nullopt;
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    dir_ = fs::temp_directory_path() / ("corvel-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~EndToEnd() override {
    if (HasFailure()) {
      if (host_) std::fprintf(stderr, "--- corvel-host log\n%s\n", host_->log().c_str());
      for (const auto& log : device_logs_)
        std::fprintf(stderr, "--- %s\n%s\n", log.c_str(), read(log).c_str());
    }
    host_.reset();
    fs::remove_all(dir_);
  }

  static std::string read(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Starts the host (with `extra` arguments); its port once it listens, 0 otherwise.
  std::uint16_t start_host(const std::string& source, bool with_display, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {CORVEL_HOST_BINARY, "--json", "--data-dir", (dir_ / "host").string(), "--bind",
                                     "127.0.0.1:0", "--source", source, "--advertise", "127.0.0.1", "--name", "Desk"};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = Process::spawn(args, dir_ / "host.log", with_display);
    if (!host_) return 0;
    auto listening = next_host_line([](const json& j) { return j.value("type", "") == "listening"; });
    if (!listening) return 0;
    const std::string address = (*listening)["address"];
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  // The next JSON line from the host that `wanted` accepts; the others are
  // kept as events seen.
  std::optional<json> next_host_line(const std::function<bool(const json&)>& wanted) {
    for (;;) {
      auto line = host_->read_line();
      if (!line) return std::nullopt;
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "not JSON on the host's standard output: " << *line;
        return std::nullopt;
      }
      if (wanted(j)) return j;
      if (j.contains("type")) seen_.push_back(j);
    }
  }
  std::optional<json> command(const json& cmd) {
    if (!host_->send(cmd.dump())) return std::nullopt;
    return next_host_line([](const json& j) { return j.contains("ok") || j.contains("error"); });
  }
  std::optional<json> event(const std::string& type) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if ((*it)["type"] == type) {
        json j = *it;
        seen_.erase(it);
        return j;
      }
    }
    return next_host_line([&](const json& j) { return j.value("type", "") == type; });
  }

  std::unique_ptr<Process> device(const std::string& name, std::vector<std::string> args) {
    const fs::path log = dir_ / (name + ".log");
    device_logs_.push_back(log);
    args.insert(args.begin(), CORVEL_DEVICE_BINARY);
    return Process::spawn(args, log, /*keep_display=*/false);
  }
  // The device's one JSON summary line.
  static std::optional<json> summary(Process& process) {
    for (;;) {
      auto line = process.read_line();
      if (!line) return std::nullopt;
      if (!line->starts_with("{")) continue;
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded()) return std::nullopt;
      return j;
    }
  }

  // Pairs "Tablet" with the user's approval through the JSON lines; the
  // state file's path, empty on failure.
  fs::path pair(std::uint16_t port) {
    auto link = command({{"cmd", "create_pairing_link"}});
    if (!link || !(*link)["ok"].is_string()) {
      ADD_FAILURE() << "no pairing link";
      return {};
    }
    const fs::path state = dir_ / "device-state.json";
    auto pairing = device("pair", {"pair", (*link)["ok"], "--connect", "127.0.0.1:" + std::to_string(port),
                                   "--state", state.string(), "--name", "Tablet", "--duration", "1"});
    auto request = event("pairRequest");
    auto shown = pairing->read_through("confirmation code: ");
    auto code = pairing->read_line();
    if (!request || !shown || !code) {
      ADD_FAILURE() << "no pair request or no code on the device";
      return {};
    }
    EXPECT_EQ((*request)["deviceName"], "Tablet");
    EXPECT_EQ((*request)["code"], *code);  // the user compares the two
    auto answered =
        command({{"cmd", "respond_to_pairing"}, {"requestId", (*request)["requestId"]}, {"approved", true}});
    EXPECT_TRUE(answered && answered->contains("ok"));
    auto result = summary(*pairing);
    EXPECT_EQ(pairing->wait_exit(), 0);
    if (!result || !(*result)["paired"].get<bool>()) {
      ADD_FAILURE() << "pairing did not complete: " << (result ? result->dump() : "no summary");
      return {};
    }
    EXPECT_TRUE(event("pairRequestEnded"));
    EXPECT_TRUE(event("sessionStarted"));
    EXPECT_TRUE(event("sessionEnded"));
    return state;
  }

  // What ffprobe decodes from `file`: "WIDTH,HEIGHT,FRAMES"; empty when it
  // fails.
  std::string probe(const fs::path& file) {
    auto out =
        output_of({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                   "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", file.string()},
                  dir_ / "ffprobe.log");
    if (!out) return {};
    while (!out->empty() && (out->back() == '\n' || out->back() == ',')) out->pop_back();
    return *out;
  }
  static std::string probe_of(const json& summary) {
    return std::to_string(summary["width"].get<int>()) + "," + std::to_string(summary["height"].get<int>()) +
           "," + std::to_string(summary["annexBFrames"].get<int>());
  }

  void stop_host() {
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait_exit(), 0);
  }

  fs::path dir_;
  std::unique_ptr<Process> host_;
  std::vector<json> seen_;
  std::vector<fs::path> device_logs_;
};

inline void expect_clean_stream(const json& s) {
  EXPECT_TRUE(s["ok"].get<bool>()) << s.dump();
  EXPECT_GT(s["frames"].get<int>(), 0) << s.dump();
  EXPECT_GE(s["keyframes"].get<int>(), 1) << s.dump();
  EXPECT_EQ(s["invalidFrames"].get<int>(), 0) << s.dump();
  EXPECT_GT(s["annexBFrames"].get<int>(), 0) << s.dump();
}

}  // namespace
