#include "transcription/conversion.hpp"

#include <algorithm>
#include <thread>

#include "ascii.hpp"
#include "environment.hpp"
#include "json_util.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/pipe.hpp"
#include "transcription/finished_file.hpp"

namespace vx {

std::string stem_of(const std::string& input) {
    fs::path p = platform::path_from_utf8(input);
    if (p.filename().empty()) return {};
    return platform::path_to_utf8(p.stem());
}

bool is_wav_name(const fs::path& input) {
    std::string ext = platform::path_to_utf8(input.extension());  // a leading dot alone is no extension here
    return ext.size() > 1 && equals_ascii_nocase(std::string_view(ext).substr(1), "wav");
}

std::string temp_wav_name(std::size_t index, const std::string& input) {
    std::string stem = stem_of(input);
    if (stem.size() > kMaxTempStemBytes) {
        // Cut before a UTF-8 continuation byte, so the name stays readable; the index keeps it unique.
        std::size_t cut = kMaxTempStemBytes;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem.resize(cut);
    }
    return "voxtrell_" + std::to_string(index) + "_" + (stem.empty() ? "audio" : stem) + ".wav";
}

TempFile::~TempFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
}

std::optional<fs::path> TempArea::dir() {
    if (!dir_) {
        auto created = platform::PrivateTempDir::create(kBatchTempPrefix);
        if (!created) return std::nullopt;
        dir_.emplace(std::move(*created));
    }
    return dir_->path();
}

std::string TempArea::why_none() {
    fs::path base = platform::temp_dir();
    if (!base.has_filename()) base = base.parent_path();  // Windows ends it with a separator
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return "the temporary folder " + platform::path_to_utf8(base) + " does not exist";
    return "cannot create a folder in the temporary folder " + platform::path_to_utf8(base);
}

std::expected<PreparedAudio, FileFailure> prepare_audio(FileEvents& events, const FileSlot& slot,
                                                        const std::optional<fs::path>& ffmpeg, TempArea& temps,
                                                        RunControl& control, bool stereo) {
    const fs::path input = platform::path_from_utf8(slot.input);
    // The engine reads a WAV as it is; a mono one would pass for two equal speakers.
    auto one_channel = [&](const fs::path& wav) {
        auto info = wav_info(wav);
        return stereo && info && info->channels == 1;
    };
    if (is_wav_name(input)) {
        if (one_channel(input)) return std::unexpected(FileFailure{std::string(contract::kOneChannel)});
        return PreparedAudio{input, std::nullopt};
    }
    if (!ffmpeg) return std::unexpected(FileFailure{"ffmpeg not found (needed for non-WAV audio)"});
    events.progress(slot, kPercentConverting, kStageConverting);

    const std::string failed = "Audio conversion failed (ffmpeg)";
    auto dir = temps.dir();
    if (!dir) return std::unexpected(FileFailure{failed + ": " + TempArea::why_none()});
    // Owned from here: partial output of a failed or cancelled conversion is nobody's to keep.
    TempFile out(*dir / platform::path_from_utf8(temp_wav_name(slot.index, slot.input)));

    platform::ProcessSpec spec;
    spec.program = *ffmpeg;
    // Without -nostdin ffmpeg takes keys from the terminal: a `q` typed there ends the conversion early.
    spec.args = {"-nostdin",
                 "-y",
                 "-loglevel",
                 "error",
                 "-i",
                 slot.input,
                 "-ar",
                 "16000",
                 "-c:a",
                 "pcm_s16le",
                 platform::path_to_utf8(out.path())};
    // Stereo keeps what the recording has (more than two the engine mixes down to two), so that
    // a mono one can be told.
    if (!stereo) spec.args.insert(spec.args.end() - 3, {"-ac", "1"});
    spec.no_console_window = true;
    spec.null_stdin = true;
    spec.capture_stderr = true;
    std::optional<RunControl::Start> start(std::in_place, control);
    control.working_on(slot.index);
    if (control.cancelled(slot.index)) return std::unexpected(FileFailure::cancel());
    auto proc = platform::spawn(spec);
    std::optional<int> code;
    std::string last_line;  // ffmpeg's own reason, the last thing it said
    if (proc) {
        RunControl::Watch watch(control, proc->stop_handle());
        start.reset();
        // Read on its own thread, so that this one can end a converter that does not stop when asked.
        std::jthread reader([&last_line, err = platform::PipeReader(proc->take_stderr())]() mutable {
            read_lines(err, [&](std::string_view line) {
                std::string t = trim_unicode(utf8_lossy(line));
                if (!t.empty()) last_line = std::move(t);
            });
        });
        code = proc->wait();
    }
    if (control.cancelled(slot.index)) return std::unexpected(FileFailure::cancel());
    if (code == 0 && present(out.path())) {
        if (one_channel(out.path())) return std::unexpected(FileFailure{std::string(contract::kOneChannel)});
        fs::path wav = out.path();
        return PreparedAudio{std::move(wav), std::move(out)};
    }
    return std::unexpected(FileFailure{last_line.empty() ? failed : failed + ": " + last_line});
}

}  // namespace vx
