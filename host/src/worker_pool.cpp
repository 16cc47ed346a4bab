/*
 * Runs a batch over forked worker processes that are fed and drained through pipes. start() opens
 * every pipe and then forks; each child stays in serve() until its input ends, while the parent
 * carries on with the pool. send() writes a position and marks that worker busy, and receive()
 * polls only the busy ones and has read_reply() take one whole message and clear the mark.
 * Destruction kills and reaps whatever was forked, which also cleans up after a start that failed
 * halfway.
 */
#include "worker_pool.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "vemt_host/descriptor_io.hpp"

namespace vemt_host::internal {
namespace {

// One byte wide, because the value is written raw and read_reply() reads it back into a
// std::uint8_t.
enum ReplyKind : std::uint8_t { kResult = 0, kFailure = 1 };

constexpr std::string_view kWorkerEnded = "a batch worker ended unexpectedly";

// Leaves -1 behind, so the destructor can pass over ends that fork_worker() has already closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

vemt::Error system_error(const char* what) {
  return vemt::Error::formatted(std::string("cannot start the batch's workers: ") + what + ": " +
                                std::strerror(errno));
}

// The view points at `value` itself, which must outlive it. Raw host byte order is enough, as both
// ends are forks of one program.
template <class T>
std::string_view bytes_of(const T& value) {
  return {reinterpret_cast<const char*>(&value), sizeof value};
}

// The order and widths must match read_reply(). A result "abc" takes 8 + 1 + 8 + 3 = 20 bytes.
bool send_reply(int fd, std::uint64_t position, ReplyKind kind, const std::string& text) {
  const std::uint64_t size = text.size();
  return write_all(fd, bytes_of(position)) && write_all(fd, bytes_of(kind)) &&
         write_all(fd, bytes_of(size)) && write_all(fd, text);
}

}  // namespace

// Done before any fork, so the workers inherit it: a write to a closed pipe then fails with an
// error that send() and serve() can act on.
WorkerPool::WorkerPool(std::size_t count) : workers_(count) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous_pipe_action_);
}

vemt::Result<std::unique_ptr<WorkerPool>> WorkerPool::start(std::size_t count, const Task& task) {
  // The pool owns everything from here on, so an early return below kills the workers already
  // forked and closes the pipes.
  std::unique_ptr<WorkerPool> pool(new WorkerPool(count));
  // All pipes first, so that each worker can close every end but its own two.
  for (Worker& worker : pool->workers_) {
    if (vemt::Status failed = pool->open_pipes(worker)) return std::move(*failed);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (vemt::Status failed = pool->fork_worker(i, task)) return std::move(*failed);
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  for (Worker& worker : workers_) {
    // The pid is -1 for a worker never forked, and kill() with -1 would signal every process this
    // one may signal.
    if (worker.pid <= 0) continue;
    ::kill(-worker.pid, SIGKILL);
    ::kill(worker.pid, SIGKILL);  // in case its group was never made
  }
  // Waiting starts only after all the kills, so no wait depends on a worker that is still running.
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

vemt::Status WorkerPool::open_pipes(Worker& worker) {
  int down[2];
  int up[2];
  if (::pipe(down) != 0) return system_error("pipe");
  // Stored before the second pipe is tried, so that the destructor closes this pair if that one
  // fails.
  worker.worker_input = down[0];
  worker.to_worker = down[1];
  if (::pipe(up) != 0) return system_error("pipe");
  worker.from_worker = up[0];
  worker.worker_output = up[1];
  return std::nullopt;
}

vemt::Status WorkerPool::fork_worker(std::size_t index, const Task& task) {
  Worker& worker = workers_[index];
  const pid_t pid = ::fork();
  if (pid < 0) return system_error("fork");
  // serve() never returns, so only the parent goes past this line.
  if (pid == 0) serve(index, task);
  // Also here, so that no kill of the group can come before the worker's own setpgid.
  ::setpgid(pid, pid);
  worker.pid = pid;
  // With the parent's copies gone, a worker's death shows as end-of-file on from_worker and as a
  // failed write on to_worker.
  close_fd(worker.worker_input);
  close_fd(worker.worker_output);
  return std::nullopt;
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
  // A stray copy of another worker's to_worker would keep that worker from seeing the end of its
  // input, and one of its worker_output would hide its death from the parent.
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
    const vemt::Result<std::string> reply = task(position);
    // A failed task is answered too and the loop goes on; only a reply that cannot be written ends
    // it early.
    const bool sent =
        reply ? send_reply(output, position, kResult, reply.value())
              : send_reply(output, position, kFailure, std::string(reply.error().message()));
    if (!sent) break;
  }
  // Not exit(): this process's copies of the parent's buffers and destructors are not its own.
  ::_exit(0);
}

vemt::Status WorkerPool::send(std::size_t worker, std::size_t position) {
  const std::uint64_t word = position;
  if (!write_all(workers_[worker].to_worker, bytes_of(word))) {
    return vemt::Error::fixed(kWorkerEnded);
  }
  // Set only after the whole position is written, so receive() does not wait on a worker that got
  // none.
  workers_[worker].busy = true;
  return std::nullopt;
}

// Call it only while some worker is busy: with no entries and no timeout, poll() waits until a
// signal. Returns at most one reply, from the lowest-numbered ready worker; other replies stay in
// their pipes for the next call.
vemt::Result<std::optional<WorkerReply>> WorkerPool::receive() {
  std::vector<pollfd> entries;
  // Maps a poll entry back to its worker: with workers 0 and 2 busy, entry 1 belongs to worker 2.
  std::vector<std::size_t> owners;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (!workers_[i].busy) continue;
    entries.push_back({.fd = workers_[i].from_worker, .events = POLLIN, .revents = 0});
    owners.push_back(i);
  }
  if (::poll(entries.data(), entries.size(), -1) < 0) {
    if (errno == EINTR) return std::optional<WorkerReply>();
    return vemt::Error::formatted(std::string("cannot wait for the batch's workers: ") +
                                  std::strerror(errno));
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // Any event counts, not just POLLIN: a hang-up leads to read_reply(), whose short read becomes
    // the error.
    if (entries[k].revents == 0) continue;
    vemt::Result<WorkerReply> reply = read_reply(owners[k]);
    if (!reply) return std::move(reply).error();
    return std::optional<WorkerReply>(std::move(reply).value());
  }
  return std::optional<WorkerReply>();
}

// Blocks until the whole message is in, since poll() only promises its first bytes. The worker
// becomes idle again only when the message is complete.
vemt::Result<WorkerReply> WorkerPool::read_reply(std::size_t worker) {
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
  if (!complete) return vemt::Error::fixed(kWorkerEnded);
  reply.position = position;
  reply.failed = kind == kFailure;
  workers_[worker].busy = false;
  return reply;
}

}  // namespace vemt_host::internal
