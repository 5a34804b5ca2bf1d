#include "core/runtime.h"

#include "core/error.h"

#include <cstdio>
#include <cstdlib>

namespace vrlq {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : work_(asio::make_work_guard(io_)), blocking_(blocking) {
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
