// The zygote's side: confinement, the load, and the loop that forks a child per request.
#include "zygote_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "call_child.hpp"
#include "call_records.hpp"
#include "process_endings.hpp"
#include "publication.hpp"
#include "sandbox.hpp"

namespace vemt_host::internal {
namespace {

[[noreturn]] void fail(std::string_view what) {
  std::string text = "the zygote could not " + std::string(what);
  if (errno != 0) text += std::string(": ") + std::strerror(errno);
  end_with(text_record(RecordKind::host_failure, text));
}

[[noreturn]] void fail(const vemt::Error& error) {
  end_with(
      text_record(RecordKind::host_failure, "the zygote failed: " + std::string(error.message())));
}

// Moves `from` to `to` through a free number above both, so that no source is overwritten.
bool place(int from, int to) {
  return from == to || dup3(from, to, 0) == to;
}

// Standard output and error to the output pipe, the wake pipe, the channel and the statm file
// at their numbers, no standard input, nothing else of the host's.
bool arrange_descriptors(const ZygoteSetup& setup) {
  const int output = fcntl(setup.output, F_DUPFD_CLOEXEC, 16);
  const int wake = fcntl(setup.wake, F_DUPFD_CLOEXEC, 16);
  const int channel = fcntl(setup.channel, F_DUPFD_CLOEXEC, 16);
  const int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (output < 0 || wake < 0 || channel < 0 || statm < 0) return false;
  ::close(STDIN_FILENO);
  return place(output, STDOUT_FILENO) && place(output, STDERR_FILENO) && place(wake, kWakeFd) &&
         place(channel, kChannelFd) && place(statm, kStatmFd) &&
         close_range(kStatmFd + 1, ~0U, 0) == 0;
}

bool set_process_limits() {
  const rlimit no_core{0, 0};
  return setrlimit(RLIMIT_CORE, &no_core) == 0;
}

std::optional<std::uint64_t> draw_secret() {
  std::uint64_t secret = 0;
  if (getrandom(&secret, sizeof secret, 0) != sizeof secret) return std::nullopt;
  return secret;
}

// One request: its header and descriptors, or nothing once the host has closed the channel.
bool receive(ChildSetup& child) {
  char control[CMSG_SPACE(sizeof(int) * kMaxCallDescriptors)] = {};
  iovec data{&child.message, sizeof child.message};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = recvmsg(kChannelFd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  child.descriptor_count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count && child.descriptor_count < kMaxCallDescriptors; ++i) {
      std::memcpy(&child.descriptors[child.descriptor_count++], CMSG_DATA(header) + i * sizeof(int),
                  sizeof(int));
    }
  }
  return got == sizeof child.message;
}

void answer(const CallAnswer& reply) {
  while (::write(kChannelFd, &reply, sizeof reply) < 0 && errno == EINTR) {
  }
}

// Forks a child per request until the host closes the channel.
[[noreturn]] void serve(ChildSetup child, std::uint64_t secret) {
  while (receive(child)) {
    // A request comes once the host has read the load's log. A child starts from a copy of
    // this log until it starts its own, and a host that looks at it in between must find
    // nothing final there, not the load's ending under the child's process id.
    start_publication();
    const pid_t pid = fork_with_secret(secret);
    if (pid == 0) run_call_child(child);
    answer({.pid = pid, .error = pid < 0 ? errno : 0});
    for (int i = 0; i < child.descriptor_count; ++i) ::close(child.descriptors[i]);
  }
  _exit(0);
}

}  // namespace

void run_zygote(const ZygoteSetup& setup) {
  start_publication();
  // The host's death ends the zygote; a host already gone is not waited for.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != setup.host) _exit(1);
  if (!arrange_descriptors(setup)) _exit(1);
  errno = 0;
  // A module that writes to a closed pipe gets an error, not the end of its process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail("unblock its signals");
  if (!install_ending_handlers()) fail("install its handlers");
  if (!set_process_limits()) fail("turn off core dumps");
  // Neither the zygote nor its children can gain privileges again: the filters need it.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("give up gaining privileges");
  const std::optional<std::uint64_t> secret = draw_secret();
  if (!secret) fail("draw its fork secret");
  vemt::Result<SandboxFilter> call_filter = SandboxFilter::for_call();
  vemt::Result<SandboxFilter> loading_filter = SandboxFilter::for_loading(*secret);
  if (!call_filter) fail(call_filter.error());
  if (!loading_filter) fail(loading_filter.error());
  if (setup.options->sandbox) {
    vemt::Result<bool> confined = confine_files_to_loading(setup.module_path);
    if (!confined) fail(confined.error());
    if (!loading_filter.value().load()) fail("load its filter");
  }

  vemt::Result<Module> module = Module::load(setup.module_path);
  if (!module) end_with(text_record(RecordKind::load_refused, module.error().message()));
  publish(text_record(RecordKind::loaded, ""));
  publish_final();

  ChildSetup child{.module = &module.value(),
                   .call_filter = &call_filter.value(),
                   .options = setup.options,
                   .message = {},
                   .descriptors = {-1, -1, -1, -1, -1},
                   .descriptor_count = 0,
                   .host = setup.host};
  serve(child, *secret);
}

}  // namespace vemt_host::internal
