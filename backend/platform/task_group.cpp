#include "platform/task_group.hpp"

#include <utility>

namespace vx::platform {

void TaskGroup::run(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    join_ended_locked();
    auto task = tasks_.emplace(tasks_.end());
    try {
        // The task marks itself ended under the lock, which this call holds until the thread is stored.
        task->thread = std::thread([this, task, work = std::move(work)] {
            work();
            std::lock_guard done(mutex_);
            task->ended = true;
        });
    } catch (...) {
        tasks_.erase(task);
        throw;
    }
}

void TaskGroup::join_ended_locked() {
    // An ended task has only the unlock left to do: joining it here returns at once.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (!it->ended) {
            ++it;
            continue;
        }
        it->thread.join();
        it = tasks_.erase(it);
    }
}

void TaskGroup::join_all() {
    for (;;) {
        std::list<Task> taken;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            taken.splice(taken.end(), tasks_);
        }
        for (auto& task : taken) task.thread.join();
    }
}

std::size_t TaskGroup::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace vx::platform
