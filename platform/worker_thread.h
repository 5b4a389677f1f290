#pragma once

#include <cstddef>
#include <memory>

#include "platform/main_loop.h"

namespace hw::platform {

// Worker threads get this much stack: far more than the 64 KiB such jobs were once given,
// because glibc's getaddrinfo may put a 64 KiB DNS answer on the stack and libcurl's SMTP
// transfer and the NSS modules add their own frames. It is address space, not memory: only
// the pages a thread touches are ever allocated, as with the usual default thread stack.
inline constexpr std::size_t kWorkerStackBytes = 8 * 1024 * 1024;

// Starts a detached thread that runs the job once and then destroys it; nothing waits for it.
// The job owns everything it uses and must not throw. Throws std::system_error when the
// thread cannot be created; the job is then released here.
void start_worker(std::unique_ptr<Task> job);

}  // namespace hw::platform
