#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmor::testing {

// A program started with its standard output and standard error captured line by line.
// Waits are bounded; the destructor kills the process if it still runs.
class ChildProcess {
 public:
  enum class Stream { out, err };

  struct Options {
    // Extra environment entries ("NAME=value"), added to the inherited environment.
    std::vector<std::string> env;
  };

  // Starts `program` with `args` (argv[0] is the program path). Aborts the test on failure.
  ChildProcess(const std::string& program, std::vector<std::string> args, const Options& options);
  ChildProcess(const std::string& program, std::vector<std::string> args)
      : ChildProcess(program, std::move(args), Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until a line of `stream` (from the start of the process on, not only new ones)
  // satisfies `match`; returns it, or nullopt after `timeout`.
  std::optional<std::string> wait_for_line(Stream stream,
                                           const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout);
  // Waits for a line containing `needle`.
  std::optional<std::string> wait_for_text(Stream stream, const std::string& needle,
                                           std::chrono::milliseconds timeout);
  // Waits until at least `count` lines of `stream` contain `needle`; returns whether they did.
  bool wait_for_count(Stream stream, const std::string& needle, std::size_t count,
                      std::chrono::milliseconds timeout);

  // Every line read so far.
  std::vector<std::string> lines(Stream stream);

  // Waits for the process to end; returns its exit status (128 + signal when killed), or
  // nullopt after `timeout`. Output is read to its end before this returns.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // Sends `signal` (SIGTERM by default) to the process.
  void kill(int signal = 15);

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void read_lines(int fd, Stream stream);

  pid_t pid_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
  int open_pipes_ = 2;
  std::optional<int> status_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs a program to its end (bounded by `timeout`, then killed) and returns what it printed.
struct Completed {
  std::optional<int> status;
  std::vector<std::string> out;
  std::vector<std::string> err;
};
Completed run_to_end(const std::string& program, std::vector<std::string> args,
                     std::chrono::milliseconds timeout, const ChildProcess::Options& options = {});

// A UDP port on 127.0.0.1 that was free a moment ago.
unsigned short free_udp_port();
// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_tcp_port();

}  // namespace pelmor::testing
