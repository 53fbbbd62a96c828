#include "platform/process.hpp"

#include <utility>

// The parts of a child process's handle that are the same on every system.
namespace vx::platform {

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      waited_(o.waited_),
      state_(std::move(o.state_)) {}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        finish();
        pid_ = std::exchange(o.pid_, -1);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        waited_ = o.waited_;
        state_ = std::move(o.state_);
    }
    return *this;
}

Process::~Process() { finish(); }

UniqueFd Process::take_stdout() { return std::move(out_); }
UniqueFd Process::take_stderr() { return std::move(err_); }

}  // namespace vx::platform
