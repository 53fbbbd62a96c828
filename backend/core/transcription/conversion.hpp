#pragma once
// Audio for the engine: WAV as it is, anything else converted by ffmpeg into the batch's private
// temporary area.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/paths.hpp"
#include "transcription/records.hpp"

namespace vx {

// The file name without its last extension; empty when the path has no file name.
std::string stem_of(const std::string& input);

bool is_wav_name(const fs::path& input);
// "voxtrell_{index}_{stem}.wav", the stem cut to kMaxTempStemBytes so any valid input name fits.
inline constexpr std::size_t kMaxTempStemBytes = 120;
std::string temp_wav_name(std::size_t index, const std::string& input);
// Names a batch's private temporary directory (the rest is random).
inline constexpr const char* kBatchTempPrefix = "voxtrell-";

// A file removed when dropped.
class TempFile {
public:
    explicit TempFile(fs::path p) : path_(std::move(p)) {}
    TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Created on the first conversion of a batch and removed, with what is left inside, at its end.
class TempArea {
public:
    std::optional<fs::path> dir();
    // Why dir() made none, in words for the user.
    static std::string why_none();

private:
    std::optional<platform::PrivateTempDir> dir_;
};

struct PreparedAudio {
    fs::path wav;                  // what the engine reads
    std::optional<TempFile> temp;  // a conversion, gone with this
};
// The error is the file's, or the batch's cancel. With `stereo` the channels are kept (the engine
// takes one speaker from each) and a recording with one channel is the file's failure.
std::expected<PreparedAudio, FileFailure> prepare_audio(FileEvents& events, const FileSlot& slot,
                                                        const std::optional<fs::path>& ffmpeg, TempArea& temps,
                                                        RunControl& control, bool stereo = false);

}  // namespace vx
