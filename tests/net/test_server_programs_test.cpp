// The two test server programs as the lab starts them: one command each,
// the chosen port printed, commands on standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/auth/auth_connection.h"
#include "net/relay/server_control_connection.h"
#include "net/server_harness.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"

extern char** environ;

namespace trellisnet {
namespace {

constexpr int kFailsafeMillis = 20000;

// A server program with pipes on its standard input and output.
class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (failed != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + program);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
    ::close(input_);
    ::close(output_);
  }

  // The next line of its output, without the line end; "" when it ends.
  std::string readLine() {
    std::string line;
    for (;;) {
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, kFailsafeMillis) != 1) return line;
      char c;
      if (::read(output_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  void command(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The exit status, once it has ended.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The port of its "...: listening on ADDRESS:PORT" line.
  int listeningPort() {
    const std::string line = readLine();
    EXPECT_NE(line.find(": listening on 127.0.0.1:"), std::string::npos) << line;
    return std::stoi(line.substr(line.rfind(':') + 1));
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

TEST(TestServerProgramsTest, EachStartsWithOneCommandAndServesAClient) {
  LogCapture log;
  ServerProcess relay(TRELLIS_RELAY_SERVER_PROGRAM, {"--listen", "127.0.0.1:0"});
  const int relayPort = relay.listeningPort();
  ServerProcess auth(TRELLIS_AUTH_SERVER_PROGRAM, {"--listen", "127.0.0.1:0", "--relay",
                                                   "127.0.0.1:" + std::to_string(relayPort)});
  const int authPort = auth.listeningPort();
  ASSERT_GT(relayPort, 0);
  ASSERT_GT(authPort, 0);

  LoopThread loop;
  testnet::RecordingSink sink;
  testnet::RecordingOwner owner;
  std::unique_ptr<testnet::ServerTestContext> context;
  std::unique_ptr<AuthConnection> connection;
  std::unique_ptr<ServerControlConnection> control;
  loop.call([&] {
    context = std::make_unique<testnet::ServerTestContext>(loop.loop());
    connection = std::make_unique<AuthConnection>(*context, sink, authPort);
    control = std::make_unique<ServerControlConnection>(*context, owner, *connection);
  });
  sink.then = [&](const testnet::AuthOutcome& outcome) {
    if (outcome.kind == "succeeded") control->connectWithRelayInfo(outcome.relayInfo);
  };
  loop.call([&] {
    connection->startRequest(AuthRequestType::SIGNUP, "program@example.org",
                             testnet::secret("a password"));
  });
  ASSERT_TRUE(loop.waitUntil([&] { return control->ticketHeld(); }));
  EXPECT_TRUE(loop.call([&] { return sink.outcomes.size() == 1 && sink.outcomes[0].newAccount; }));
  // Every request it decodes, with its e-mail.
  EXPECT_EQ(auth.readLine(), "trellis-auth-server: request signup program@example.org");

  relay.command("drop");
  EXPECT_EQ(relay.readLine(), "trellis-relay-server: drop");
  ASSERT_TRUE(loop.waitUntil([&] { return owner.count("close all") == 1; }));

  auth.command("mode fail-127");
  EXPECT_EQ(auth.readLine(), "trellis-auth-server: mode fail-127");
  auth.command("no such command");
  EXPECT_EQ(auth.readLine(), "trellis-auth-server: unknown command: no such command");
  loop.call([&] {
    connection->startRequest(AuthRequestType::SIGNIN, "program@example.org",
                             testnet::secret("a password"));
  });
  ASSERT_TRUE(
      loop.waitUntil([&] { return sink.outcomes.size() == 2 && !connection->isSocketOpen(); }));
  EXPECT_EQ(loop.call([&] {
    return sink.outcomes[1].kind + " " + std::to_string(sink.outcomes[1].code);
  }),
            "signin failed 127");
  EXPECT_EQ(auth.readLine(), "trellis-auth-server: request signin program@example.org");

  loop.call([&] {
    control.reset();
    connection.reset();
    context.reset();
  });
  relay.command("quit");
  auth.command("quit");
  EXPECT_EQ(relay.wait(), 0);
  EXPECT_EQ(auth.wait(), 0);
}

TEST(TestServerProgramsTest, ABadArgumentIsRefused) {
  ServerProcess auth(TRELLIS_AUTH_SERVER_PROGRAM, {"--mode", "no-such-mode"});
  EXPECT_EQ(auth.wait(), 2);
  ServerProcess relay(TRELLIS_RELAY_SERVER_PROGRAM, {"--listen", "localhost:1"});
  EXPECT_EQ(relay.wait(), 2);
}

}  // namespace
}  // namespace trellisnet
