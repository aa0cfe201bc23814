// The endpoint's socket stays in this process: a child started while the
// host listens does not inherit it, so the port is free once the host lets
// it go, whatever the child does.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "quic_fixture.hpp"

extern char** environ;

namespace corvel::core::transport::testing {
namespace {

TEST_F(QuicTest, ChildProcessDoesNotHoldTheEndpointsPort) {
  start_server();
  const udp::endpoint bound = server_->local_address();

  pid_t child = -1;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);

  server_->close();
  server_.reset();
  // The close runs on the endpoint's strand; the port is free soon after,
  // unless the child kept a copy of the socket.
  std::shared_ptr<ServerEndpoint> again;
  const bool rebound = eventually(
      [&] {
        auto r = server_endpoint(io_.get_executor(), bound, test_identity());
        if (r) again = *r;
        return r.ok();
      },
      2000ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(rebound) << "port " << bound.port() << " still held after the endpoint closed";
  if (again) again->close();
}

}  // namespace
}  // namespace corvel::core::transport::testing
