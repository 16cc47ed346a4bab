// Worker processes of a batch. Each worker is a fork of this process taken before any call, so
// it holds the module as the load left it and acts as its own zygote: it runs one isolated call
// at a time for the positions it is sent and sends back one message per call. Forking the call
// children from several workers, not all from one parent, keeps the cost of the forks (which
// grows with the forking process's mappings) from serialising the batch.
//
// Protocol, over one pipe each way per worker: the parent sends a position (8 bytes); the worker
// answers with its position (8 bytes), a kind (1 byte: a result, or a failure to start the
// call) and a text (8-byte length, then the bytes). A worker ends at the end of its input.
//
// Each worker leads a process group of its own, with its calls in it: an interrupt typed at the
// terminal reaches this process only, which then kills each group whole, calls included. A
// worker also dies with this process (parent-death signal).
#pragma once

#include <sys/types.h>

#include <csignal>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemt/error.hpp"

namespace vemt_host::internal {

struct WorkerReply {
  std::size_t worker = 0;
  std::size_t position = 0;
  bool failed = false;  // the worker could not start the call; `text` says why
  std::string text;
};

class WorkerPool {
 public:
  // What a worker does for one position: the reply's text, or why it could not start the call.
  // Runs in the worker.
  using Task = std::function<vemt::Result<std::string>(std::size_t position)>;

  // Forks `count` workers. Fails when a pipe or a fork fails.
  static vemt::Result<std::unique_ptr<WorkerPool>> start(std::size_t count, const Task& task);
  // Kills every worker's process group and reaps the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const noexcept { return workers_.size(); }
  // Hands `position` to the idle `worker`.
  vemt::Status send(std::size_t worker, std::size_t position);
  // Waits for the next reply of any worker that has a position; absent when a signal
  // interrupted the wait. Fails when a worker ended without replying.
  vemt::Result<std::optional<WorkerReply>> receive();

 private:
  // The pipes' ends: this process's two, and the worker's two until its fork (-1 when closed).
  struct Worker {
    pid_t pid = -1;
    int to_worker = -1;
    int from_worker = -1;
    int worker_input = -1;
    int worker_output = -1;
    bool busy = false;
  };

  explicit WorkerPool(std::size_t count);
  vemt::Status open_pipes(Worker& worker);
  vemt::Status fork_worker(std::size_t index, const Task& task);
  // The worker's side: closes every end but its own two, then answers until its input ends.
  [[noreturn]] void serve(std::size_t index, const Task& task);
  vemt::Result<WorkerReply> read_reply(std::size_t worker);

  std::vector<Worker> workers_;
  // A worker that ends early must not take this process with it through SIGPIPE.
  struct sigaction previous_pipe_action_ {};
};

}  // namespace vemt_host::internal
