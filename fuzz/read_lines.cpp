// Lines read from a child's pipe however the child writes them: every line comes out once, in
// order, without its line feed or the carriage return before it, and cut at the cap.
//   byte 0-1: the size of each write (1 to 65536 bytes, fewer writes for long streams); byte 2: how many times the rest
//   is written, so that a short input reaches lines past the cap; the rest: the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/pipe.hpp"

namespace {

// What the reader must hand over, worked out the plain way.
std::vector<std::string> expected_lines(std::string_view stream) {
    std::vector<std::string> lines;
    while (!stream.empty()) {
        auto nl = stream.find('\n');
        std::string_view line = stream.substr(0, nl);
        stream.remove_prefix(nl == std::string_view::npos ? stream.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line.substr(0, vx::platform::kMaxLineBytes));
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    std::size_t write_size = 1 + (data[0] | std::size_t(data[1]) << 8);
    std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
    // Up to about three caps' worth of bytes, to keep each run short.
    constexpr std::size_t kMostBytes = 3 * vx::platform::kMaxLineBytes + 64;
    std::size_t repeat = 1 + std::size_t(data[2]) * 600;
    if (!body.empty()) repeat = std::min(repeat, std::max<std::size_t>(1, kMostBytes / body.size()));
    std::string stream;
    for (std::size_t i = 0; i < repeat; ++i)
        stream.append(body);
    // Byte-sized writes for short streams only: a long one in a few thousand writes at most.
    write_size = std::max(write_size, stream.size() / 2048);

    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::thread writer([&] {
        for (std::size_t at = 0; at < stream.size(); at += write_size) {
            const std::size_t n = std::min(write_size, stream.size() - at);
            if (::write(fds[1], stream.data() + at, n) != static_cast<ssize_t>(n)) std::abort();
        }
        ::close(fds[1]);
    });
    vx::platform::PipeReader reader(fds[0]);
    std::vector<std::string> got;
    vx::platform::read_lines(reader, [&](std::string_view line) { got.emplace_back(line); });
    writer.join();
    if (got != expected_lines(stream)) std::abort();
    return 0;
}
