#include "inputs.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>

#include "desktop_commands.hpp"
#include "json_util.hpp"
#include "platform/paths.hpp"
#include "platform/file_stamp.hpp"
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
    explicit Walk(ExpandedInputs& out) : out_(out) {}

    // Depth first with an explicit stack: folders may nest deeper than the call stack reaches.
    bool walk(const fs::path& root) {
        struct Item {
            fs::path path;
            bool dir;
        };
        std::vector<Item> stack;
        auto enter = [&](const fs::path& dir) {
            auto id = platform::directory_identity(dir);
            if (!id) {
                // It was a folder when its parent was listed; now it cannot even be looked at.
                std::error_code ec;
                (void)fs::status(dir, ec);
                unreadable(dir, ec ? ec : std::make_error_code(std::errc::not_a_directory));
                return;
            }
            if (!seen_.insert(*id).second) return;
            std::error_code ec;
            fs::directory_iterator it(dir, ec);
            if (ec) return unreadable(dir, ec);
            std::vector<std::pair<fs::path, bool>> entries;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                const fs::path file_name = it->path().filename();
                std::string name = platform::path_to_utf8(file_name);
                if (name.empty() || name.front() == '.') continue;  // hidden entries stay hidden
                std::error_code kind_ec;  // links are followed; broken ones are neither
                const bool is_dir = it->is_directory(kind_ec);
                if (!is_dir && !(it->is_regular_file(kind_ec) && is_media_name(name))) {
                    // Only what could not be looked at is worth a word; a link to nowhere is no file.
                    if (kind_ec && kind_ec != std::errc::no_such_file_or_directory) unreadable(it->path(), kind_ec);
                    continue;
                }
                // Any bytes a name holds on this system work, as when the file is given directly; a
                // name whose text leads back to another (a lone surrogate on Windows) would not.
                if (platform::path_from_utf8(name) != file_name) {
                    unreadable(it->path(), "its name cannot be written as text");
                    continue;
                }
                entries.emplace_back(file_name, is_dir);
            }
            if (ec) unreadable(dir, ec);
            std::ranges::sort(entries, [](const auto& x, const auto& y) {
                return natural_less(platform::path_to_utf8(x.first), platform::path_to_utf8(y.first));
            });
            for (auto e = entries.rbegin(); e != entries.rend(); ++e)
                stack.push_back({dir / e->first, e->second});
        };
        enter(root);
        while (!stack.empty()) {
            Item item = std::move(stack.back());
            stack.pop_back();
            if (item.dir) {
                enter(item.path);
                continue;
            }
            if (!add(platform::path_to_utf8(item.path))) continue;
            if (out_.files.size() > kMaxExpandedFiles) return false;
        }
        return true;
    }

    // Adds a file unless the same file (by identity, however it is spelled) is there already.
    bool add(std::string path) {
        if (auto stamp = platform::file_stamp(platform::path_from_utf8(path))) {
            if (!files_.insert({stamp->device, stamp->inode}).second) return false;
        } else if (!missing_.insert(path).second) {
            return false;  // what is not there is told apart by its spelling alone
        }
        out_.files.push_back(std::move(path));
        return true;
    }

private:
    void unreadable(const fs::path& p, const std::error_code& ec) { unreadable(p, ec.message()); }
    void unreadable(const fs::path& p, std::string reason) {
        out_.unreadable.push_back({platform::path_to_utf8(p), std::move(reason)});
    }

    ExpandedInputs& out_;
    std::set<platform::DirectoryIdentity> seen_;  // over the whole call: a folder given twice counts once
    std::set<std::pair<std::uint64_t, std::uint64_t>> files_;  // device and node of each file taken
    std::set<std::string> missing_;
};

}  // namespace

std::string unreadable_summary(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " item could not be read" : " items could not be read");
}

void to_json(ojson& j, const UnreadableInput& u) {
    j = ojson::object();
    j["path"] = u.path;
    j["reason"] = u.reason;
}

void to_json(ojson& j, const ExpandedInputs& e) {
    j = ojson::object();
    j["files"] = e.files;
    j["unreadable"] = e.unreadable;
}

std::expected<ExpandedInputs, std::string> expand_paths(const std::vector<std::string>& paths) {
    ExpandedInputs out;
    Walk walk(out);
    for (const auto& p : paths) {
        std::error_code ec;
        // A path with a NUL would name a different directory to the system: it stays as given.
        const bool dir = p.find('\0') == std::string::npos && !p.empty() &&
                         fs::is_directory(platform::path_from_utf8(p), ec);
        if (!dir) {
            (void)walk.add(p);
        } else if (!walk.walk(platform::path_from_utf8(p))) {
            return std::unexpected(std::string("This folder holds more than 10,000 media files."));
        }
    }
    return out;
}

std::expected<ExpandedInputs, std::string> expand_inputs(AppHandle&, std::vector<std::string> paths) {
    return expand_paths(paths);
}

}  // namespace vx
