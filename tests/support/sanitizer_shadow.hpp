// VEMT_SANITIZER_SHADOW is defined in the AddressSanitizer and ThreadSanitizer builds. Their
// runtimes reserve terabytes of shadow memory, so the host sets no limit on a call's address
// space there, and they report a module's fault their own way.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEMT_SANITIZER_SHADOW 1
#endif
#endif
