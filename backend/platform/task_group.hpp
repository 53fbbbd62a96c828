#pragma once
// Threads with an owner: a group starts tasks on their own threads and joins every one of them
// before it goes away, so no task outlives what it reaches through its owner.
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vx::platform {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { join_all(); }

    // Runs `work` on a new thread; throws std::system_error when no thread can be started.
    // Threads of tasks that have ended are joined here, so a long-lived group does not grow.
    void run(std::function<void()> work);
    // Waits for every task started so far, including those started meanwhile by tasks.
    // Never call it from one of the group's own tasks.
    void join_all();
    // Tasks started and not yet joined; those that have ended count until the next run() or join_all().
    std::size_t size() const;

private:
    struct Task {
        std::thread thread;
        bool ended = false;
    };
    void join_ended_locked();

    mutable std::mutex mutex_;
    std::list<Task> tasks_;
};

}  // namespace vx::platform
