/*
 * Draws batch and download progress on a stream and formats the closing summary. On a terminal one
 * line is redrawn in place and remembered in drawn_; in plain mode whole lines are written and
 * last_key_ holds back near repeats; quiet mode draws nothing. Both kinds of progress go through
 * show, which alone writes them, and finish wipes the line before other output. The methods take
 * no lock, so calls have to come one at a time.
 */
#include "progress_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vx::cli {

namespace {

// In UTF-8 each byte after the first of a character has the form 10xxxxxx. "é" is C3 A9: A9 masked
// with C0 gives 80, C3 does not, so only the first byte counts.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t code_points(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(c); }));
}

// Byte offset of the code point numbered `n` (or the end).
std::size_t offset_of(const std::string& s, std::size_t n) {
    // For "aéb", four bytes long, n = 2 gives 3, the offset of b, because the second byte of é is
    // passed over; n = 3 gives the size, 4.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
        if (seen++ == n) return i;
    }
    return s.size();
}

// Control characters in a file name would move the cursor or end the line.
std::string printable(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    // The cast matters where char is signed: bytes of a multi-byte character would be negative
    // there and count as below 0x20. Each replacement is one byte for one, so other characters
    // stay whole.
    for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}

// "a/b.wav" gives "b.wav"; a path ending in a slash would leave nothing, so it is shown whole.
std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return printable(name.empty() ? path : name);
}

std::string percent_text(double p) {
    char buf[16];
    // Cut, not rounded, so 99.9 still reads 99% and 100% appears only at the end. The fixed width
    // of three digits keeps the text after it from shifting.
    std::snprintf(buf, sizeof buf, "%3d%%", static_cast<int>(std::clamp(p, 0.0, 100.0)));
    return buf;
}

std::string pad(const std::string& s, std::size_t width) {
    std::size_t n = code_points(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

}  // namespace

std::string clock_text(double seconds) {
    // An estimate can be infinite or not a number, and converting such a value to an integer is
    // undefined; it is shown as 0:00.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Rounded before it is split, so that no field can reach 60: 59.6 becomes 60 and prints as
    // 1:00, and 3725 prints as 1:02:05.
    auto total = static_cast<std::uint64_t>(seconds + 0.5);
    char buf[32];
    if (total >= 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(total / 3600),
                      static_cast<unsigned long long>(total / 60 % 60), static_cast<unsigned long long>(total % 60));
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(total / 60),
                      static_cast<unsigned long long>(total % 60));
    return buf;
}

std::string fit_width(const std::string& text, std::size_t width) {
    const std::size_t n = code_points(text);
    if (n <= width) return text;
    // Must come before the subtraction below, which would wrap round for an unsigned 0.
    if (width == 0) return "";
    const std::size_t keep = width - 1;  // one for the ellipsis
    // Both ends are kept so that a file name still shows its extension. "abcdefghij" at width 6
    // keeps 5: head 3 and tail 2 give "abc…ij".
    const std::size_t head = (keep + 1) / 2, tail = keep - head;
    return text.substr(0, offset_of(text, head)) + "…" + text.substr(offset_of(text, n - tail));
}

// The floor of 20 columns keeps width_ - 1 from wrapping round. A caller may pass its own clock in
// seconds; the default is the steady clock, which changes of the system time do not disturb.
ProgressView::ProgressView(ViewMode mode, std::FILE* out, std::size_t width, Clock clock)
    : mode_(mode), out_(out), width_(std::max<std::size_t>(width, 20)), clock_(std::move(clock)) {
    if (!clock_) {
        const auto t0 = std::chrono::steady_clock::now();
        clock_ = [t0] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    }
    // Read only once clock_ is sure to be set; elapsed() measures from here.
    start_ = clock_();
}

double ProgressView::elapsed() const { return clock_() - start_; }

std::string ProgressView::times(const std::optional<double>& left) const {
    return clock_text(elapsed()) + " elapsed · " + (left ? clock_text(*left) : "--:--") + " left";
}

void ProgressView::batch(const BatchProgress& p) {
    if (mode_ == ViewMode::quiet || p.total == 0) return;
    const std::string count = "[" + std::to_string(p.index + 1) + "/" + std::to_string(p.total) + "] ";
    const std::string name = base_name(p.input);
    if (mode_ == ViewMode::plain) {
        // A line per stage and per tenth of the engine's run: enough for a log, no flood.
        const std::string key = count + p.stage + std::to_string(static_cast<int>(p.percent) / 10);
        if (key == last_key_) return;
        last_key_ = key;
        show(count + name + ": " + p.stage + " " + percent_text(p.percent) + " · " + times(p.eta_seconds), true);
        return;
    }
    const std::string tail = " · " + p.stage + " " + percent_text(p.percent) + " · " + times(p.eta_seconds);
    // Gives the name what count and tail leave over. At 80 columns with 6 and 40 taken, 79 - 46
    // leaves 33. The sizes are compared before subtracting because they are unsigned; if nothing
    // is left the name gets 8, and show then shortens the whole line.
    const std::size_t room = width_ - 1 > code_points(count) + code_points(tail)
                                 ? width_ - 1 - code_points(count) - code_points(tail)
                                 : 8;
    show(count + fit_width(name, std::max<std::size_t>(room, 8)) + tail, false);
}

void ProgressView::download(const std::string& name, double percent) {
    if (mode_ == ViewMode::quiet) return;
    if (mode_ == ViewMode::plain) {
        // The name is part of the key, so a second download prints from its first event on.
        const std::string key = name + std::to_string(static_cast<int>(percent) / 10);
        if (key == last_key_) return;
        last_key_ = key;
    }
    show("Downloading " + printable(name) + " " + percent_text(percent) + " · " + times(percent),
         mode_ == ViewMode::plain);
}

void ProgressView::note(const std::string& line) {
    if (mode_ == ViewMode::quiet) return;
    show(printable(line), true);
}

// On a terminal a kept line overwrites the progress line, which is then drawn again below it. Any
// other line replaces the progress line and is not written if it looks the same.
void ProgressView::show(const std::string& line, bool keep) {
    if (mode_ == ViewMode::plain) {
        std::fprintf(out_, "%s\n", line.c_str());
    } else if (keep) {
        std::fprintf(out_, "\r\033[K%s\n%s", line.c_str(), drawn_.c_str());
    } else {
        // One column stays free, because a full line could wrap, and the carriage return would
        // then go back only to the start of its last part.
        std::string fitted = fit_width(line, width_ - 1);
        if (fitted == drawn_) return;
        drawn_ = std::move(fitted);
        std::fprintf(out_, "\r\033[K%s", drawn_.c_str());
    }
    std::fflush(out_);
}

void ProgressView::finish() {
    // An empty drawn_ means there is nothing to wipe, so a second call writes nothing. Clearing it
    // below also makes the next progress line be drawn even if it equals the last one.
    if (mode_ == ViewMode::terminal && !drawn_.empty()) {
        std::fprintf(out_, "\r\033[K");
        std::fflush(out_);
    }
    drawn_.clear();
}

std::string summary_table(const std::vector<SummaryRow>& rows, double elapsed_seconds) {
    // Row 0 is the heading, so cells[i] belongs to rows[i - 1] further down.
    std::vector<std::vector<std::string>> cells = {{"status", "time", "engine", "file"}};
    std::size_t done = 0, failed = 0, skipped = 0, cancelled = 0;
    for (const auto& r : rows) {
        char t[32] = "-";
        if (r.seconds) std::snprintf(t, sizeof t, "%.1f s", *r.seconds);
        cells.push_back({r.status, t, r.engine.empty() ? "-" : r.engine, printable(r.input)});
        // Each comparison adds 0 or 1. A row with another status appears in the table and in the
        // total but in none of the four counts.
        done += r.status == "done";
        failed += r.status == "failed";
        skipped += r.status == "skipped";
        cancelled += r.status == "cancelled";
    }
    // Only the first three columns are measured and padded; the file comes last and may be of any
    // length.
    std::vector<std::size_t> widths(3, 0);
    for (const auto& row : cells)
        for (std::size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], code_points(row[c]));
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        std::string line;
        for (std::size_t c = 0; c < 3; ++c) line += pad(cells[i][c], widths[c] + 2);
        line += cells[i][3];
        if (i > 0 && !rows[i - 1].note.empty()) line += "  " + printable(rows[i - 1].note);
        out += line + "\n";
    }
    // Reads like "1 file: 1 done, 0 failed, 0 skipped in 0:12"; the cancelled count appears only
    // when it is not zero.
    out += std::to_string(rows.size()) + (rows.size() == 1 ? " file: " : " files: ") + std::to_string(done) +
           " done, " + std::to_string(failed) + " failed, " + std::to_string(skipped) + " skipped" +
           (cancelled ? ", " + std::to_string(cancelled) + " cancelled" : std::string()) + " in " +
           clock_text(elapsed_seconds) + "\n";
    return out;
}

}  // namespace vx::cli
