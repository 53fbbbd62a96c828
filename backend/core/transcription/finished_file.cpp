#include "transcription/finished_file.hpp"

#include <array>
#include <cstring>
#include <fstream>

#include "platform/files.hpp"
#include "transcript/history.hpp"
#include "transcription/conversion.hpp"

namespace vx {

namespace {

// A transcript of a few hours is a few MB and the engine's full JSON some tens: anything past this
// is no transcript of ours.
constexpr std::uint64_t kMaxTranscriptBytes = std::uint64_t(1) << 30;

std::uint32_t le32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

fs::path private_engine_base(const fs::path& temp_dir, std::size_t index, const std::string& input) {
    std::string name = temp_wav_name(index, input);
    name.resize(name.size() - std::strlen(".wav"));
    return temp_dir / platform::path_from_utf8(name);
}

std::expected<void, std::string> move_transcript(const fs::path& from, const fs::path& to) {
    if (platform::rename_replace(from, to)) return {};
    auto data = platform::read_regular_file(from, kMaxTranscriptBytes);
    if (!data) return std::unexpected(data.error().text);
    if (auto w = platform::replace_file_durably(to, *data); !w) return std::unexpected(w.error());
    (void)platform::remove_file(from);
    return {};
}

std::optional<double> wav_seconds(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::array<char, 12> riff{};
    if (!in.read(riff.data(), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::optional<std::uint32_t> byte_rate;
    // A WAV has a handful of chunks before its data; a file with more is not worth walking.
    for (int chunk = 0; chunk < 64; ++chunk) {
        std::array<char, 8> head{};
        if (!in.read(head.data(), head.size())) return std::nullopt;
        const std::uint32_t size = le32(head.data() + 4);
        if (std::memcmp(head.data(), "fmt ", 4) == 0) {
            std::array<char, 16> fmt{};
            if (size < fmt.size() || !in.read(fmt.data(), fmt.size())) return std::nullopt;
            byte_rate = le32(fmt.data() + 8);
            in.seekg(static_cast<std::streamoff>(size - fmt.size() + (size & 1)), std::ios::cur);
            continue;
        }
        if (std::memcmp(head.data(), "data", 4) == 0) {
            if (!byte_rate || *byte_rate == 0) return std::nullopt;
            return static_cast<double>(size) / *byte_rate;
        }
        in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
    return std::nullopt;
}

std::optional<std::string> keep_in_history(const AppHandle& app, const FinishedFile& file) {
    auto text = platform::read_regular_file(file.full_json, kMaxTranscriptBytes);
    if (!text) return std::nullopt;
    auto document = transcript::document_from_engine_json(*text);
    if (!document) return std::nullopt;
    transcript::HistoryEntry entry;
    entry.input = file.input;
    for (const auto& [format, path] : file.outputs)
        entry.outputs.push_back({path, format, std::nullopt});
    entry.formats = file.formats;
    entry.model = file.model;
    entry.language = file.language;
    if (file.duration) {
        entry.duration = *file.duration;
    } else if (!document->segments.empty()) {
        entry.duration = static_cast<double>(document->segments.back().end) / 1000.0;
    }
    entry.document = std::move(*document);
    auto id = transcript::add_to_history(app, std::move(entry));
    if (!id) return std::nullopt;
    return *id;
}

}  // namespace vx
