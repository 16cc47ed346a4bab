// Running the vemt command as a child process in tests: its exit status and outputs, and a
// scratch directory for the files it reads and writes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace vemt_test {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the process's peak resident set size
};

inline std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return std::move(contents).str();
}

inline void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// A scratch directory for the files the cases read, and for the outputs of each run; removed
// when the test program ends.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "vemt_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline const fs::path& scratch() {
  static const ScratchDirectory dir;
  return dir.path();
}

inline std::string in_scratch(const std::string& name) {
  return (scratch() / name).string();
}

// Starts vemt with `args`, its standard output and error going to the two files; returns its
// process id, or -1.
inline pid_t spawn_vemt(const std::vector<std::string>& args, const fs::path& out_path,
                        const fs::path& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv{const_cast<char*>(VEMT_COMMAND_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, VEMT_COMMAND_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The exit status of the child `pid`, 128 + the signal for one that a signal ended; its peak
// resident set size into `peak_rss_kib` when given.
inline int wait_for_exit(pid_t pid, long* peak_rss_kib = nullptr) {
  int wait_status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &wait_status, 0, &usage) != pid) return -1;
  if (peak_rss_kib != nullptr) *peak_rss_kib = usage.ru_maxrss;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Runs vemt with `args` to its end, its standard output and error captured.
inline Outcome run_vemt(const std::vector<std::string>& args) {
  const fs::path out_path = scratch() / "stdout";
  const fs::path err_path = scratch() / "stderr";
  Outcome run;
  run.status = wait_for_exit(spawn_vemt(args, out_path, err_path), &run.peak_rss_kib);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

}  // namespace vemt_test
