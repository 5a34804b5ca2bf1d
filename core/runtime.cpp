#include "core/runtime.h"

#include "core/error.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

namespace vrlq {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : work_(asio::make_work_guard(io_)), blocking_(blocking) {
    // Every session may have a thread of its own (a local shell's reader, an SSH connection's
    // owner). glibc gives threads up to eight heaps per core, each keeping what was freed in it,
    // and with fifty sessions streaming the process kept growing slowly; two heaps stay flat and
    // lower at the same throughput.
    mallopt(M_ARENA_MAX, 2);
    if (workers == 0) workers = 1;
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    blocking_.stop();
    blocking_.join();
}

void fail_fast(const std::string& what, const std::string& description) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), description.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace vrlq
