#include "batch_workers.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "arguments.hpp"

namespace vemt_cli {
namespace {

enum ReplyKind : std::uint8_t { kResult = 0, kFailure = 1 };

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// False at the end of the input (or on an error) before `size` bytes arrived.
bool read_exact(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

InputError system_error(const char* what) {
  return InputError(std::string("cannot start the batch's workers: ") + what + ": " +
                    std::strerror(errno));
}

bool send_reply(int fd, std::uint64_t position, ReplyKind kind, const std::string& text) {
  const std::uint64_t size = text.size();
  return write_all(fd, &position, sizeof position) && write_all(fd, &kind, sizeof kind) &&
         write_all(fd, &size, sizeof size) && write_all(fd, text.data(), text.size());
}

}  // namespace

WorkerPool::WorkerPool(std::size_t count, const Task& task) : workers_(count) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous_pipe_action_);
  // All pipes first, so that each worker can close every end but its own two.
  for (Worker& worker : workers_) open_pipes(worker);
  for (std::size_t i = 0; i < count; ++i) fork_worker(i, task);
}

WorkerPool::~WorkerPool() {
  for (Worker& worker : workers_) {
    if (worker.pid <= 0) continue;
    ::kill(-worker.pid, SIGKILL);
    ::kill(worker.pid, SIGKILL);  // in case its group was never made
  }
  for (Worker& worker : workers_) {
    if (worker.pid > 0) {
      while (::waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    close_fd(worker.to_worker);
    close_fd(worker.from_worker);
    close_fd(worker.worker_input);
    close_fd(worker.worker_output);
  }
  sigaction(SIGPIPE, &previous_pipe_action_, nullptr);
}

void WorkerPool::open_pipes(Worker& worker) {
  int down[2];
  int up[2];
  if (::pipe(down) != 0) throw system_error("pipe");
  worker.worker_input = down[0];
  worker.to_worker = down[1];
  if (::pipe(up) != 0) throw system_error("pipe");
  worker.from_worker = up[0];
  worker.worker_output = up[1];
}

void WorkerPool::fork_worker(std::size_t index, const Task& task) {
  Worker& worker = workers_[index];
  const pid_t pid = ::fork();
  if (pid < 0) throw system_error("fork");
  if (pid == 0) serve(index, task);
  // Also here, so that no kill of the group can come before the worker's own setpgid.
  ::setpgid(pid, pid);
  worker.pid = pid;
  close_fd(worker.worker_input);
  close_fd(worker.worker_output);
}

void WorkerPool::serve(std::size_t index, const Task& task) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the line above took effect.
  if (::getppid() == 1) ::_exit(0);
  // The parent alone decides when the batch stops, and kills this group itself: a scheduler's
  // SIGTERM to every process of the job must not end a worker before the parent saw it.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  const int input = workers_[index].worker_input;
  const int output = workers_[index].worker_output;
  for (std::size_t j = 0; j < workers_.size(); ++j) {
    close_fd(workers_[j].to_worker);
    close_fd(workers_[j].from_worker);
    if (j != index) {
      close_fd(workers_[j].worker_input);
      close_fd(workers_[j].worker_output);
    }
  }
  std::uint64_t position = 0;
  while (read_exact(input, &position, sizeof position)) {
    bool sent = false;
    try {
      sent = send_reply(output, position, kResult, task(position));
    } catch (const InputError& error) {
      sent = send_reply(output, position, kFailure, error.what());
    }
    if (!sent) break;
  }
  // Not exit(): this process's copies of the parent's buffers and destructors are not its own.
  ::_exit(0);
}

void WorkerPool::send(std::size_t worker, std::size_t position) {
  const std::uint64_t word = position;
  if (!write_all(workers_[worker].to_worker, &word, sizeof word)) {
    throw InputError("a batch worker ended unexpectedly");
  }
  workers_[worker].busy = true;
}

std::optional<WorkerReply> WorkerPool::receive() {
  std::vector<pollfd> entries;
  std::vector<std::size_t> owners;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (!workers_[i].busy) continue;
    entries.push_back({.fd = workers_[i].from_worker, .events = POLLIN, .revents = 0});
    owners.push_back(i);
  }
  if (::poll(entries.data(), entries.size(), -1) < 0) {
    if (errno == EINTR) return std::nullopt;
    throw InputError(std::string("cannot wait for the batch's workers: ") + std::strerror(errno));
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].revents != 0) return read_reply(owners[k]);
  }
  return std::nullopt;
}

WorkerReply WorkerPool::read_reply(std::size_t worker) {
  WorkerReply reply;
  reply.worker = worker;
  std::uint64_t position = 0;
  std::uint8_t kind = 0;
  std::uint64_t size = 0;
  const int fd = workers_[worker].from_worker;
  bool complete = read_exact(fd, &position, sizeof position) &&
                  read_exact(fd, &kind, sizeof kind) && read_exact(fd, &size, sizeof size);
  if (complete) {
    reply.text.resize(size);
    complete = read_exact(fd, reply.text.data(), size);
  }
  if (!complete) throw InputError("a batch worker ended unexpectedly");
  reply.position = position;
  reply.failed = kind == kFailure;
  workers_[worker].busy = false;
  return reply;
}

}  // namespace vemt_cli
