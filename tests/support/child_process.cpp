/*
 * Starts a program with posix_spawn and gathers its standard output and error as lines while tests
 * wait for text or for its end. Two reader threads, one per pipe, append lines under `mutex_` and
 * signal `changed_`; the waiting methods sleep on that condition and rescan the lines.
 * `open_pipes_` falls to zero when both streams have ended, which lets waits for text stop early
 * and tells wait_exit that the output is complete. The exit status is collected once and kept in
 * `status_`, which also stops later signals.
 */
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace pelmor::testing {
namespace {

// The pointers refer into `strings`, which must outlive the result and stay unchanged. The closing
// null is how posix_spawn finds the end of argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// Binding to port 0 makes the system pick a free port, which getsockname then reads back. The
// probe is closed before returning, so the port is not reserved for the caller.
unsigned short free_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot bind a probe socket: " << std::strerror(errno);
    return 0;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args,
                           const Options& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of programs started later; a stray write end
  // there would keep a reader from seeing the end. The copies made by dup2 do not carry the flag
  // and survive in the child.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // Only the three standard streams: descriptors the test runner left open would otherwise
  // count against the child's limits.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  for (const auto& extra : options.env) {
    // The name keeps its '=', so "PATH=/x" replaces "PATH=..." but leaves "PATHEXT=..." alone.
    // Entries must have the NAME=value form; of two with the same name the later one wins.
    const auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(extra);
  }
  // `args` goes out as it is, so its first element becomes the child's argv[0].
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next, because a pipe reports its end only when no write end
  // is left open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno.
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    // With -1, wait_exit and kill do nothing. The readers still start, meet the end of both pipes
    // and count them down.
    pid_ = -1;
  }
  // Each reader takes over its descriptor and closes it when done.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_lines(fd, Stream::out); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_lines(fd, Stream::err); });
}

ChildProcess::~ChildProcess() {
  // A zero timeout still polls once, so a process that has already ended is reaped here and not
  // signalled.
  if (pid_ > 0 && !wait_exit(std::chrono::milliseconds(0))) {
    kill(SIGKILL);
    wait_exit(std::chrono::seconds(30));
  }
  // The readers use this object's members and must be joined before those are destroyed;
  // destroying a joinable std::thread would also terminate the test program.
  if (out_reader_.joinable()) {
    out_reader_.join();
  }
  if (err_reader_.joinable()) {
    err_reader_.join();
  }
}

void ChildProcess::read_lines(int fd, Stream stream) {
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    // A read can end in the middle of a line, so the rest waits here: "ab\ncd" yields "ab" and
    // keeps "cd" for the next read.
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      (stream == Stream::out ? out_ : err_).push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // A last line without a newline counts too.
  if (!pending.empty()) {
    (stream == Stream::out ? out_ : err_).push_back(pending);
  }
  // Counted down after the last line is stored and under the same lock, so a waiter that sees zero
  // has every line of this stream.
  --open_pipes_;
  changed_.notify_all();
}

std::optional<std::string> ChildProcess::wait_for_line(
    Stream stream, const std::function<bool(const std::string&)>& match,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The predicate runs with `mutex_` held and scans from the first line at each wake-up, so
  // `match` must not call back into this object.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : stream == Stream::out ? out_ : err_) {
      if (match(line)) {
        found = line;
        return true;
      }
    }
    return open_pipes_ == 0;
  });
  return found;
}

std::optional<std::string> ChildProcess::wait_for_text(Stream stream, const std::string& needle,
                                                       std::chrono::milliseconds timeout) {
  return wait_for_line(
      stream, [&](const std::string& line) { return line.find(needle) != std::string::npos; },
      timeout);
}

bool ChildProcess::wait_for_count(Stream stream, const std::string& needle, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts lines, not occurrences: a line holding the needle twice counts once.
  const auto enough = [&] {
    const auto& lines = stream == Stream::out ? out_ : err_;
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
             return l.find(needle) != std::string::npos;
           })) >= count;
  };
  changed_.wait_for(lock, timeout, [&] { return enough() || open_pipes_ == 0; });
  return enough();
}

std::vector<std::string> ChildProcess::lines(Stream stream) {
  std::lock_guard lock(mutex_);
  return stream == Stream::out ? out_ : err_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    // waitpid can report a child only once, so later calls answer from the stored status.
    if (status_) {
      return status_;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A process ended by SIGKILL (9) thus reports 137, as a shell does.
      const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      std::unique_lock lock(mutex_);
      status_ = status;
      // The output is complete once both pipes are closed (a grandchild could keep them open;
      // bound that wait as well).
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_pipes_ == 0; });
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0) {
    std::lock_guard lock(mutex_);
    // After the process is reaped its number may be given to another one, so nothing is sent once
    // a status is known.
    if (!status_) {
      ::kill(pid_, signal);
    }
  }
}

Completed run_to_end(const std::string& program, std::vector<std::string> args,
                     std::chrono::milliseconds timeout, const ChildProcess::Options& options) {
  ChildProcess child(program, std::move(args), options);
  Completed done;
  // On a timeout `status` stays empty even though the killed process gets one, so callers can tell
  // it from a normal end; the output up to then is still returned.
  done.status = child.wait_exit(timeout);
  if (!done.status) {
    child.kill(SIGKILL);
    child.wait_exit(std::chrono::seconds(30));
  }
  done.out = child.lines(ChildProcess::Stream::out);
  done.err = child.lines(ChildProcess::Stream::err);
  return done;
}

unsigned short free_udp_port() {
  return free_port(SOCK_DGRAM);
}
unsigned short free_tcp_port() {
  return free_port(SOCK_STREAM);
}

}  // namespace pelmor::testing
