/*
 * Keeps a record on disk of the files a batch has yet to finish, so that a batch cut off midway
 * can be found and taken up again. Each batch has a journal and a lock file named by its id, and
 * holding the lock marks the batch as alive. Starting takes the lock and then writes the journal,
 * each ended or added file rewrites it, and closing removes both. A search claims the newest
 * journal whose lock is free. The mutex guards the list of open files and the writes.
 */
#include "transcription/journal.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "json_util.hpp"
#include "platform/paths.hpp"
#include "transcript/history.hpp"

namespace vx {

namespace {

// A journal with another number is passed over and left on disk, so raising this hides the ones
// written before.
constexpr int kJournalVersion = 1;
// The search for journals counts this suffix as 5 characters, so a change here has to be made
// there too.
constexpr const char* kJournalSuffix = ".json";
constexpr const char* kLockSuffix = ".lock";
// A journal names every file of a batch; ten thousand long paths stay well below this.
constexpr std::uint64_t kJournalLimit = 64ull << 20;

std::optional<fs::path> journal_dir(const AppHandle& app) {
    auto data = app.data_dir();
    if (!data) return std::nullopt;
    return *data / "batches";
}

fs::path journal_path(const fs::path& dir, const std::string& id) {
    return dir / platform::path_from_utf8(id + kJournalSuffix);
}
fs::path lock_path(const fs::path& dir, const std::string& id) {
    return dir / platform::path_from_utf8(id + kLockSuffix);
}

std::optional<InterruptedBatch> read_journal(const fs::path& file, const std::string& id) {
    auto text = platform::read_regular_file(file, kJournalLimit);
    if (!text) return std::nullopt;
    auto parsed = parse_bounded<json>(*text);
    if (parsed.value.is_discarded() || parsed.too_deep || !parsed.value.is_object()) return std::nullopt;
    try {
        const json& j = parsed.value;
        // A version of the wrong type throws, as a missing "args" or "left" does, and all of them
        // end in the catch below.
        if (j.value("version", 0) != kJournalVersion) return std::nullopt;
        InterruptedBatch b;
        b.id = id;
        j.at("args").get_to(b.args);
        j.at("left").get_to(b.left);
        return b;
    } catch (const json::exception&) {
        return std::nullopt;  // not a journal of this program's: left alone
    }
}

void remove_quietly(const fs::path& p) { (void)platform::remove_file(p); }

// A journal whose batch's process is gone, its lock now held here; nullopt for a batch that still
// runs, and for what cannot be read.
struct Found {
    InterruptedBatch batch;
    platform::LockedFile lock;
};
std::optional<Found> claim(const fs::path& dir, const std::string& id) {
    // Locked before reading, so the journal cannot belong to a batch that is still writing it.
    auto lock = platform::LockedFile::open(lock_path(dir, id));
    if (!lock) return std::nullopt;
    auto batch = read_journal(journal_path(dir, id), id);
    if (!batch) return std::nullopt;
    if (batch->left.empty()) {
        // Ended between its last file and its tidying.
        remove_quietly(journal_path(dir, id));
        return std::nullopt;
    }
    return Found{std::move(*batch), std::move(*lock)};
}

// The newest interrupted batch (ids sort by creation time), claimed.
std::optional<Found> claim_newest(const AppHandle& app, fs::path& dir) {
    auto d = journal_dir(app);
    if (!d) return std::nullopt;
    dir = *d;
    auto listed = platform::list_directory(
        dir, [](std::string_view name) { return name.size() > 5 && name.ends_with(kJournalSuffix); });
    if (!listed) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& e : *listed) {
        std::string id = e.name.substr(0, e.name.size() - 5);
        // The id is turned back into file names, so only names of the expected form go further.
        if (transcript::is_valid_history_id(id)) ids.push_back(std::move(id));
    }
    std::ranges::sort(ids, std::greater<>());
    // A newest batch that still runs or cannot be read does not hide an older one.
    for (const auto& id : ids)
        if (auto found = claim(dir, id)) return found;
    return std::nullopt;
}

}  // namespace

void to_json(ojson& j, const InterruptedBatch& b) {
    j = ojson{{"id", b.id}, {"total", b.args.files.size()}, {"left", b.left}, {"args", b.args}};
}

// The open files are copied from batch_.left, which each write rebuilds. For a batch taken over,
// indexes therefore count from the files that were left, not from the original list.
BatchJournal::BatchJournal(fs::path dir, InterruptedBatch batch, platform::LockedFile lock)
    : dir_(std::move(dir)), batch_(std::move(batch)), run_files_(batch_.left), open_(run_files_.size(), true) {
    lock_.emplace(std::move(lock));
}

BatchJournal::BatchJournal(BatchJournal&& o) noexcept
    : dir_(std::move(o.dir_)),
      batch_(std::move(o.batch_)),
      run_files_(std::move(o.run_files_)),
      open_(std::move(o.open_)),
      lock_(std::move(o.lock_)) {
    // A moved-from optional still holds a value; emptying it makes later writes and closes on the
    // old object do nothing.
    o.lock_.reset();
}

std::optional<BatchJournal> BatchJournal::start(const AppHandle& app, const TranscribeArgs& args) {
    auto dir = journal_dir(app);
    if (!dir) return std::nullopt;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    InterruptedBatch batch{transcript::new_history_id(), args, args.files};
    // Locked before the journal exists, so nobody takes a batch that has just begun for one that was left.
    auto lock = platform::LockedFile::open(lock_path(*dir, batch.id));
    if (!lock) return std::nullopt;
    BatchJournal journal(*dir, std::move(batch), std::move(*lock));
    std::lock_guard l(journal.m_);
    journal.write_locked();
    return journal;
}

std::optional<BatchJournal> BatchJournal::take_over(const AppHandle& app) {
    fs::path dir;
    auto found = claim_newest(app, dir);
    if (!found) return std::nullopt;
    // The lock moves into the journal, so the batch stays claimed for as long as it is worked on.
    return BatchJournal(dir, std::move(found->batch), std::move(found->lock));
}

// The caller holds m_. Without the lock file nothing is written, or a late call would bring back a
// journal that close() removed. With files a, b and c, ending index 1 leaves a and c.
void BatchJournal::write_locked() {
    if (!lock_) return;
    batch_.left.clear();
    for (std::size_t i = 0; i < run_files_.size(); ++i)
        if (open_[i]) batch_.left.push_back(run_files_[i]);
    ojson j{{"version", kJournalVersion}, {"args", batch_.args}, {"left", batch_.left}};
    // A journal that cannot be written leaves the last one, which names more files, never fewer.
    (void)platform::replace_file_durably(journal_path(dir_, batch_.id), j.dump());
}

void BatchJournal::ended(std::size_t index) {
    std::lock_guard l(m_);
    // A repeated or unknown index changes nothing and costs no write.
    if (index >= open_.size() || !open_[index]) return;
    open_[index] = false;
    write_locked();
}

void BatchJournal::add(const std::vector<std::string>& files) {
    std::lock_guard l(m_);
    for (const auto& f : files) {
        // Appended at the end, so indexes already handed out stay valid; the arguments grow as
        // well, which keeps the total right.
        run_files_.push_back(f);
        open_.push_back(true);
        batch_.args.files.push_back(f);
    }
    write_locked();
}

void BatchJournal::close() {
    std::lock_guard l(m_);
    if (!lock_) return;
    // The journal goes while the lock is still held, so no other process can claim a batch that is
    // being closed.
    remove_quietly(journal_path(dir_, batch_.id));
    lock_.reset();
    remove_quietly(lock_path(dir_, batch_.id));
}

std::optional<InterruptedBatch> find_interrupted(const AppHandle& app) {
    fs::path dir;
    auto found = claim_newest(app, dir);
    if (!found) return std::nullopt;
    // Only a look: the lock is released on return, so the batch can still be taken over or
    // discarded.
    return std::move(found->batch);
}

std::expected<ojson, std::string> interrupted_batch(AppHandle& app) {
    auto b = find_interrupted(app);
    return b ? ojson(*b) : ojson(nullptr);
}

std::expected<bool, std::string> discard_interrupted(AppHandle& app) {
    // Claims just the newest interrupted batch; an older one is found by the next call.
    auto journal = BatchJournal::take_over(app);
    if (!journal) return false;
    journal->close();
    return true;
}

}  // namespace vx
