#pragma once
// What a running batch has left, kept on disk as each file ends, so that a batch that a crash, a
// kill or a power cut ended can be taken up where it stopped.
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "transcription/records.hpp"

namespace vx {

// A batch whose process ended before the batch did.
struct InterruptedBatch {
    std::string id;
    TranscribeArgs args;  // its settings; `files` is every file the batch had
    std::vector<std::string> left;
};
// {id, total, left: [...], args}
void to_json(ojson& j, const InterruptedBatch& b);

class BatchJournal {
public:
    // The journal of a new batch of `args.files`; nullopt where none can be kept (no data folder,
    // a full disk): the batch runs all the same.
    static std::optional<BatchJournal> start(const AppHandle& app, const TranscribeArgs& args);
    // Takes up the newest interrupted batch: from now on its journal is this process's.
    static std::optional<BatchJournal> take_over(const AppHandle& app);

    BatchJournal(BatchJournal&&) noexcept;
    BatchJournal& operator=(BatchJournal&&) = delete;
    // Keeps the journal: a batch that did not get to its end is still to be taken up.
    ~BatchJournal() = default;

    const InterruptedBatch& batch() const { return batch_; }
    // The files this run goes through: every file of a new batch, those left of one taken up.
    const std::vector<std::string>& run_files() const { return run_files_; }
    // The run's file `index` has a result (done or failed): it is not done again.
    void ended(std::size_t index);
    // Files added to the running batch.
    void add(const std::vector<std::string>& files);
    // The batch got to its end or was cancelled: nothing is left to take up.
    void close();

private:
    BatchJournal(fs::path dir, InterruptedBatch batch, platform::LockedFile lock);
    void write_locked();
    fs::path dir_;
    InterruptedBatch batch_;
    std::vector<std::string> run_files_;
    std::vector<bool> open_;  // per run file
    std::mutex m_;
    std::optional<platform::LockedFile> lock_;  // held while the batch runs: its process lives
};

// The newest batch whose process is gone with files left; nullopt when there is none.
std::optional<InterruptedBatch> find_interrupted(const AppHandle& app);

// The commands (resume_interrupted runs a batch: transcription/batch.hpp).
// The newest interrupted batch, or null.
std::expected<ojson, std::string> interrupted_batch(AppHandle& app);
// True when there was one to discard.
std::expected<bool, std::string> discard_interrupted(AppHandle& app);

}  // namespace vx
