/*
 * Watches a folder tree with one GIO monitor per folder, because a directory monitor does not
 * reach into subfolders. start() builds the object, and run() launches a thread that makes the
 * monitors under a private main context, hands back an empty text or an error, then turns the loop
 * until the destructor quits it. Events arrive on that same thread in on_changed, which adds
 * monitors for new folders and calls the sink.
 */
#include "platform/folder_monitor.hpp"

#include <future>
#include <map>
#include <thread>

#include <gio/gio.h>

#include "platform/glib_handles.hpp"

namespace vx::platform {

namespace {

// More folders than this below one watched folder are not watched one by one (the system's own
// limit on watches is shared with every other program); changes there are still found by the
// watcher's own looks.
constexpr std::size_t kMaxFolders = 4096;

void context_ref(GMainContext* c) { g_main_context_ref(c); }
void context_unref(GMainContext* c) { g_main_context_unref(c); }
void loop_ref(GMainLoop* l) { g_main_loop_ref(l); }
void loop_unref(GMainLoop* l) { g_main_loop_unref(l); }
using GMainContextRef = RefPtr<GMainContext, context_ref, context_unref>;
using GMainLoopRef = RefPtr<GMainLoop, loop_ref, loop_unref>;

class GioFolderMonitor final : public FolderMonitor {
public:
    GioFolderMonitor(std::filesystem::path dir, Sink sink) : root_(std::move(dir)), sink_(std::move(sink)) {
        context_ = GMainContextRef::adopt(g_main_context_new());
        loop_ = GMainLoopRef::adopt(g_main_loop_new(context_.get(), FALSE));
    }
    ~GioFolderMonitor() override {
        // The thread owns the context from its push on, so the quit is queued there as a source
        // and takes effect even if the loop has not begun to run. The sink must not destroy the
        // monitor: a thread cannot join itself.
        g_main_context_invoke(
            context_.get(),
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_.get());
        if (thread_.joinable()) thread_.join();
    }

    // The monitors are made on the monitor's thread, so that their events arrive there.
    std::expected<void, std::string> run() {
        std::promise<std::string> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            g_main_context_push_thread_default(context_.get());
            // The root is watched before the walk, so a folder made meanwhile is either found by
            // the walk or waits as an event until the loop runs.
            std::string error = watch(root_, true);
            if (error.empty()) watch_below(root_);
            started.set_value(error);
            if (error.empty()) g_main_loop_run(loop_.get());
            // Dropped while their context is still the thread's default, and before the object
            // their handlers point to goes away.
            monitors_.clear();
            g_main_context_pop_thread_default(context_.get());
        });
        std::string error = ready.get();
        if (!error.empty()) {
            thread_.join();
            return std::unexpected(error);
        }
        return {};
    }

private:
    std::string watch(const std::filesystem::path& dir, bool root) {
        // An empty text also stands for a folder skipped here. The root counts too, so at most
        // 4095 folders below it get a monitor, and a path met by both walk and event gets one.
        if (monitors_.size() >= kMaxFolders || monitors_.contains(dir.native())) return {};
        auto file = GObjectRef<GFile>::adopt(g_file_new_for_path(dir.c_str()));
        GErrorPtr err;
        auto monitor = GObjectRef<GFileMonitor>::adopt(
            g_file_monitor_directory(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, err.out()));
        if (!monitor) return err ? err->message : "cannot watch the folder";
        g_signal_connect(monitor.get(), "changed", G_CALLBACK(&GioFolderMonitor::on_changed), this);
        if (root) root_monitor_ = monitor.get();
        monitors_.emplace(dir.native(), std::move(monitor));
        return {};
    }

    void watch_below(const std::filesystem::path& dir) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 dir, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // is_directory follows links, so links are dropped first: one could lead out of the
            // tree or back into it.
            if (it->is_symlink(ec)) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory(ec)) (void)watch(it->path(), false);
        }
    }

    static void on_changed(GFileMonitor* monitor, GFile* file, GFile*, GFileMonitorEvent event, gpointer self) {
        auto& m = *static_cast<GioFolderMonitor*>(self);
        // The root's monitor reports on its children too: with /a watched, the deletion of /a/x
        // comes from the same monitor but fails g_file_equal, so it counts as something, not gone.
        const bool about_root = monitor == m.root_monitor_ && [&] {
            auto root = GObjectRef<GFile>::adopt(g_file_new_for_path(m.root_.c_str()));
            return bool(g_file_equal(file, root.get()));
        }();
        if (about_root && (event == G_FILE_MONITOR_EVENT_DELETED || event == G_FILE_MONITOR_EVENT_MOVED_OUT ||
                           event == G_FILE_MONITOR_EVENT_UNMOUNTED || event == G_FILE_MONITOR_EVENT_RENAMED)) {
            m.sink_(Change::gone);
            return;
        }
        if (event == G_FILE_MONITOR_EVENT_CREATED || event == G_FILE_MONITOR_EVENT_MOVED_IN ||
            event == G_FILE_MONITOR_EVENT_RENAMED) {
            // A folder made or moved in is watched too, with what it already holds.
            GCharPtr path(g_file_get_path(file));
            std::error_code ec;
            if (path && std::filesystem::is_directory(path.get(), ec) && !std::filesystem::is_symlink(path.get(), ec)) {
                (void)m.watch(path.get(), false);
                // If a/b/c is made in one go, b may exist before a has a monitor and so raise no
                // event; the walk finds b and c.
                m.watch_below(path.get());
            }
        }
        m.sink_(Change::something);
    }

    std::filesystem::path root_;
    Sink sink_;
    GMainContextRef context_;
    GMainLoopRef loop_;
    std::map<std::string, GObjectRef<GFileMonitor>> monitors_;  // by folder; only the thread touches it
    // Borrowed from monitors_ and only compared, never dereferenced.
    GFileMonitor* root_monitor_ = nullptr;
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FolderMonitor>, std::string> FolderMonitor::start(const std::filesystem::path& dir,
                                                                                Sink sink) {
    auto monitor = std::make_unique<GioFolderMonitor>(dir, std::move(sink));
    if (auto started = monitor->run(); !started) return std::unexpected(started.error());
    return monitor;
}

}  // namespace vx::platform
