#include "inputs.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "desktop_commands.hpp"
#include "json_util.hpp"
#include "platform/paths.hpp"
#include "platform/files.hpp"

namespace vx {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// -1, 0 or 1 by the value of two digit runs (any length, leading zeros ignored).
int compare_numbers(std::string_view a, std::string_view b) {
    auto significant = [](std::string_view s) {
        auto nz = s.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
    };
    std::string_view x = significant(a), y = significant(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string_view digit_run(std::string_view s, std::size_t from) {
    std::size_t end = from;
    while (end < s.size() && is_digit(static_cast<unsigned char>(s[end]))) ++end;
    return s.substr(from, end - from);
}

}  // namespace

bool natural_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (is_digit(ca) && is_digit(cb)) {
            std::string_view x = digit_run(a, i), y = digit_run(b, j);
            if (int c = compare_numbers(x, y); c != 0) return c < 0;
            i += x.size();
            j += y.size();
            continue;
        }
        if (lower(ca) != lower(cb)) return lower(ca) < lower(cb);
        ++i;
        ++j;
    }
    if ((i < a.size()) != (j < b.size())) return i >= a.size();
    // Equal as people read them ("a01" and "a1", "A" and "a"): any fixed order will do.
    return a < b;
}

bool is_media_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext;
    for (char c : name.substr(dot + 1)) ext.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
    const auto& media = media_filters().front().extensions;
    return std::ranges::find(media, ext) != media.end();
}

namespace {

class Walk {
public:
    explicit Walk(std::vector<std::string>& out) : out_(out) {}

    // Depth first with an explicit stack: folders may nest deeper than the call stack reaches.
    bool walk(const fs::path& root) {
        struct Item {
            fs::path path;
            bool dir;
        };
        std::vector<Item> stack;
        auto enter = [&](const fs::path& dir) {
            auto id = platform::directory_identity(dir);
            if (!id || !seen_.insert(*id).second) return;
            std::error_code ec;
            fs::directory_iterator it(dir, ec);
            if (ec) return;
            std::vector<std::pair<std::string, bool>> entries;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                const fs::path file_name = it->path().filename();
                std::string name = platform::path_to_utf8(file_name);
                // Hidden entries stay hidden; a name JSON cannot carry could not be sent back, nor one
                // that does not come back from its text (UTF-16 with a lone surrogate on Windows).
                if (name.empty() || name.front() == '.' || !is_valid_utf8(name) ||
                    platform::path_from_utf8(name) != file_name)
                    continue;
                std::error_code kind_ec;  // links are followed; broken ones are neither
                if (it->is_directory(kind_ec)) entries.emplace_back(std::move(name), true);
                else if (it->is_regular_file(kind_ec) && is_media_name(name)) entries.emplace_back(std::move(name), false);
            }
            std::ranges::sort(entries, [](const auto& x, const auto& y) { return natural_less(x.first, y.first); });
            for (auto e = entries.rbegin(); e != entries.rend(); ++e)
                stack.push_back({dir / platform::path_from_utf8(e->first), e->second});
        };
        enter(root);
        while (!stack.empty()) {
            Item item = std::move(stack.back());
            stack.pop_back();
            if (item.dir) {
                enter(item.path);
                continue;
            }
            if (out_.size() >= kMaxExpandedFiles) return false;
            out_.push_back(platform::path_to_utf8(item.path));
        }
        return true;
    }

private:
    std::vector<std::string>& out_;
    std::set<platform::DirectoryIdentity> seen_;  // over the whole call: a folder given twice counts once
};

}  // namespace

std::expected<std::vector<std::string>, std::string> expand_inputs(AppHandle&, std::vector<std::string> paths) {
    std::vector<std::string> out;
    Walk walk(out);
    for (auto& p : paths) {
        std::error_code ec;
        // A path with a NUL would name a different directory to the system: it stays as given.
        const bool dir = p.find('\0') == std::string::npos && !p.empty() &&
                         fs::is_directory(platform::path_from_utf8(p), ec);
        if (!dir) {
            out.push_back(std::move(p));
        } else if (!walk.walk(platform::path_from_utf8(p))) {
            return std::unexpected(std::string("This folder holds more than 10,000 media files."));
        }
    }
    return out;
}

}  // namespace vx
