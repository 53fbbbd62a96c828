#include "platform/pipe.hpp"

namespace vx::platform {

void read_lines(PipeReader& pipe, const std::function<void(std::string_view)>& on_line) {
    std::array<char, 8192> buf;
    // The line so far, up to one byte past the cap: a carriage return at the cap may yet be the
    // one before the line feed, which is not part of the line, or a byte of a line that goes on.
    std::string pending;
    bool dropping = false;  // the current line was cut and handed over; skip to its end
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
    };
    // Adds to the pending line, handing it over cut once it is longer than the cap.
    auto take = [&](std::string_view piece) {
        if (dropping) return;
        pending.append(piece.substr(0, kMaxLineBytes + 1 - pending.size()));
        if (pending.size() <= kMaxLineBytes) return;
        on_line(std::string_view(pending).substr(0, kMaxLineBytes));
        pending.clear();
        dropping = true;
    };
    for (;;) {
        auto n = pipe.read_some(buf);
        if (!n || *n == 0) break;
        std::string_view chunk(buf.data(), *n);
        for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
            if (dropping) {
                dropping = false;
            } else if (pending.empty() && nl <= kMaxLineBytes) {
                deliver(chunk.substr(0, nl));
            } else {
                take(chunk.substr(0, nl));
                if (!dropping) deliver(pending);
                pending.clear();
                dropping = false;
            }
            chunk.remove_prefix(nl + 1);
        }
        take(chunk);
    }
    if (!pending.empty()) deliver(pending);
}

}  // namespace vx::platform
