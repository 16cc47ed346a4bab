#include "publication_watch.hpp"

#include <string_view>

#include "pipes.hpp"
#include "publication.hpp"

namespace vemt_host::internal {

bool PublicationWatch::look() {
  if (final) return true;
  const bool woken = drain(wake, [](std::string_view) {});
  if (!woken) wake_closed = true;
  return look_now();
}

bool PublicationWatch::look_now() {
  if (final) return true;
  const vemt::Result<bool> done = internal::publication_final(pid);
  if (!done || !done.value()) return false;
  final = true;
  // A final log says all it will: one that cannot be read whole is broken, not late.
  if (read()) reader.mark_broken();
  return true;
}

void PublicationWatch::read_partial() {
  if (!final) read();
}

vemt::Status PublicationWatch::read() {
  return internal::read_publication(pid, [this](std::string_view bytes) {
    reader.feed(bytes);
    return !reader.stopped();
  });
}

}  // namespace vemt_host::internal
