// Keeping the computer awake, against a fake logind on a private "system"
// bus and a fake screensaver on a private session bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel/host/platform/platform.hpp"
#include "support/fake_dbus.hpp"

namespace corvel::host {
namespace {

using corvel::testing::FakeLogind;
using corvel::testing::FakeService;
using corvel::testing::kLogindXml;
using corvel::testing::MethodCall;
using corvel::testing::MethodReply;
using corvel::testing::PrivateBus;
using corvel::testing::refuse;
using corvel::testing::reply;

// Runs `keep_awake` against fake services on two private buses and checks what it asks of them. It
// tries logind on the system bus first and the screensaver on the session bus second, and fails
// with an error when neither grants the request. The value it returns holds the inhibition, so the
// tests use inner scopes to decide when that ends.
constexpr const char* kScreenSaverXml =
    "<interface name='org.freedesktop.ScreenSaver'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
    "</interface>";

constexpr const char* kGnomeSessionXml =
    "<interface name='org.gnome.SessionManager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='Uninhibit'><arg type='u' direction='in'/></method>"
    "</interface>";

// Each test gets a new fixture object and with it two empty buses, so a service exists only where
// the test itself starts a fake.
class KeepAwakeTest : public ::testing::Test {
 protected:
  // The addresses must be in the environment before `keep_awake` connects. A fatal failure here
  // keeps the test body from running against the real buses.
  void SetUp() override {
    ASSERT_FALSE(system_bus_.address().empty()) << "no dbus-daemon";
    ASSERT_FALSE(session_bus_.address().empty()) << "no dbus-daemon";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus_.address().c_str(), 1);
  }
  // Runs before the members are destroyed, so the variables never name a bus that is already gone.
  void TearDown() override {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  PrivateBus system_bus_;
  PrivateBus session_bus_;
};

TEST_F(KeepAwakeTest, HoldsALogindInhibitorExactlyAsLongAsTheValueLives) {
  FakeLogind logind(system_bus_.address());
  ASSERT_TRUE(logind.ready());
  {
    auto awake = keep_awake("Corvel is waiting for your iPhone");
    ASSERT_TRUE(awake.ok()) << awake.error().display();
    // Exactly one call, with logind's arguments in order: what to inhibit, who asks, why, and the
    // mode.
    EXPECT_EQ(logind.calls(), (std::vector<std::vector<std::string>>{
                                  {"idle:sleep", "Corvel", "Corvel is waiting for your iPhone", "block"}}));
    EXPECT_TRUE(logind.held(100));
  }
  // A logind lock ends when its file descriptor is closed, with no method call to look for, so the
  // fake is asked whether it is still held.
  EXPECT_FALSE(logind.held(5000));
}

TEST_F(KeepAwakeTest, FallsBackToTheScreenSaverAndUninhibitsWithItsCookie) {
  // The mutex and the list are declared before the fake, so they outlive the handler that refers
  // to them.
  std::mutex mutex;
  std::vector<std::string> calls;
  FakeService screensaver(session_bus_.address(), "org.freedesktop.ScreenSaver",
                          "/org/freedesktop/ScreenSaver", kScreenSaverXml, [&](const MethodCall& call) {
                            std::lock_guard lock(mutex);
                            if (call.method == "Inhibit") {
                              const gchar *app = nullptr, *reason = nullptr;
                              // `&s` lends pointers into the call's parameters without copying;
                              // the strings are copied into `calls` while those are still alive.
                              g_variant_get(call.parameters, "(&s&s)", &app, &reason);
                              calls.push_back(std::string("Inhibit ") + app + " / " + reason);
                              return reply(g_variant_new("(u)", 4242u));
                            }
                            // The interface has only two methods, so anything other than Inhibit
                            // is UnInhibit with its cookie.
                            guint32 cookie = 0;
                            g_variant_get(call.parameters, "(u)", &cookie);
                            calls.push_back("UnInhibit " + std::to_string(cookie));
                            return reply(g_variant_new("()"));
                          });
  ASSERT_TRUE(screensaver.ready());
  {
    auto awake = keep_awake("waiting");
    ASSERT_TRUE(awake.ok()) << awake.error().display();
    // Declared after `awake` and therefore released before it is destroyed. Otherwise the handler
    // would block on the mutex while answering UnInhibit.
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, (std::vector<std::string>{"Inhibit Corvel / waiting"}));
  }
  std::lock_guard lock(mutex);
  // Looks straight after the scope, without waiting: UnInhibit has to be handled by the time the
  // value is gone, and with the 4242 the fake gave out.
  EXPECT_EQ(calls, (std::vector<std::string>{"Inhibit Corvel / waiting", "UnInhibit 4242"}));
}

// Without logind, GNOME's session manager is asked (before the screensaver,
// which GNOME also offers): idle and suspend inhibited, released by cookie.
TEST_F(KeepAwakeTest, FallsBackToGnomeSessionManagerBeforeTheScreenSaver) {
  std::mutex mutex;
  std::vector<std::string> calls;
  FakeService gnome(session_bus_.address(), "org.gnome.SessionManager", "/org/gnome/SessionManager",
                    kGnomeSessionXml, [&](const MethodCall& call) {
                      std::lock_guard lock(mutex);
                      if (call.method == "Inhibit") {
                        const gchar *app = nullptr, *reason = nullptr;
                        guint32 xid = 1, flags = 0;
                        g_variant_get(call.parameters, "(&su&su)", &app, &xid, &reason, &flags);
                        calls.push_back("Inhibit " + std::string(app) + " " + std::to_string(xid) + " / " + reason +
                                        " / " + std::to_string(flags));
                        return reply(g_variant_new("(u)", 77u));
                      }
                      guint32 cookie = 0;
                      g_variant_get(call.parameters, "(u)", &cookie);
                      calls.push_back("Uninhibit " + std::to_string(cookie));
                      return reply(g_variant_new("()"));
                    });
  std::atomic<int> screensaver_calls = 0;
  FakeService screensaver(session_bus_.address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                          kScreenSaverXml, [&](const MethodCall&) {
                            ++screensaver_calls;
                            return reply(g_variant_new("(u)", 1u));
                          });
  ASSERT_TRUE(gnome.ready());
  ASSERT_TRUE(screensaver.ready());
  {
    auto awake = keep_awake("waiting");
    ASSERT_TRUE(awake.ok()) << awake.error().display();
    std::lock_guard lock(mutex);
    // 12: suspending (4) and going idle (8).
    EXPECT_EQ(calls, (std::vector<std::string>{"Inhibit Corvel 0 / waiting / 12"}));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, (std::vector<std::string>{"Inhibit Corvel 0 / waiting / 12", "Uninhibit 77"}));
  EXPECT_EQ(screensaver_calls.load(), 0);
}

TEST_F(KeepAwakeTest, NeitherServiceGivesAnErrorNamingBoth) {
  auto awake = keep_awake("waiting");
  ASSERT_FALSE(awake.ok());
  const std::string text = awake.error().display();
  EXPECT_NE(text.find("logind"), std::string::npos) << text;
  EXPECT_NE(text.find("screensaver"), std::string::npos) << text;
  EXPECT_NE(text.find("GNOME session manager"), std::string::npos) << text;
}

// Here logind is present but refuses, and no screensaver runs on the session bus, so the fallback
// fails too. The final error must still carry logind's own reason.
TEST_F(KeepAwakeTest, ARefusingLogindFallsBackToo) {
  FakeService logind(system_bus_.address(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                     [](const MethodCall&) { return refuse("Access denied"); });
  ASSERT_TRUE(logind.ready());
  auto awake = keep_awake("waiting");
  ASSERT_FALSE(awake.ok());
  EXPECT_NE(awake.error().display().find("Access denied"), std::string::npos) << awake.error().display();
}

}  // namespace
}  // namespace corvel::host
