#pragma once
// What a person sees of a headless run: on a terminal one progress line redrawn in place, else
// plain lines without control characters; a summary table at the end.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vx::cli {

enum class ViewMode { terminal, plain, quiet };

// "0:07", "12:34", "1:02:03".
std::string clock_text(double seconds);
// Shortens `text` to at most `width` characters (code points), putting "…" in the middle.
std::string fit_width(const std::string& text, std::size_t width);

struct BatchProgress {
    std::size_t index = 0;  // from 0
    std::size_t total = 0;
    std::string input;
    double percent = 0;     // of this file
    std::string stage;
    std::optional<double> eta_seconds;  // the core's estimate for the whole batch
};

class ProgressView {
public:
    using Clock = std::function<double()>;  // seconds since an arbitrary start
    ProgressView(ViewMode mode, std::FILE* out, std::size_t width = 80, Clock clock = {});

    void batch(const BatchProgress& p);
    // A download of `name`; `percent` in 0..100.
    void download(const std::string& name, double percent);
    // A line that stays (above the progress line on a terminal).
    void note(const std::string& line);
    // Removes the progress line; later output starts on a clean line.
    void finish();

    double elapsed() const;

private:
    void show(const std::string& line, bool keep);
    std::string times(const std::optional<double>& left) const;

    ViewMode mode_;
    std::FILE* out_;
    std::size_t width_;
    Clock clock_;
    double start_ = 0;
    std::string drawn_;  // what the progress line shows now (terminal)
    std::string last_key_;  // plain mode: what was printed last, to print only changes
};

struct SummaryRow {
    std::string status;  // "done", "failed", "skipped", "cancelled"
    std::optional<double> seconds;
    std::string engine;
    std::string input;
    std::string note;
};
// A table with aligned columns and a closing count line.
std::string summary_table(const std::vector<SummaryRow>& rows, double elapsed_seconds);

}  // namespace vx::cli
