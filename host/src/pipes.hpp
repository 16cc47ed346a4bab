// Pipes between the host and a sandboxed process, and the descriptors the host reads from them
// without ever blocking.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "unique_fd.hpp"

namespace vemt_host::internal {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe();
bool set_nonblocking(const UniqueFd& fd);
bool is_readable(const UniqueFd& fd);

// Reads what a non-blocking descriptor holds, up to a bound per look; false once it is at its
// end.
bool drain(UniqueFd& fd, const std::function<void(std::string_view)>& take);

}  // namespace vemt_host::internal
