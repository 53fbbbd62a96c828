#pragma once
// Owning handles for C resources: Handle<T, Release> owns one reference alone (move-only),
// RefPtr<T, Ref, Unref> shares a reference-counted object (copies take a reference). One alias
// per resource type sits beside the API it wraps; nothing else calls the release functions.
#include <utility>

namespace vx::platform {

template <class T, auto Release>
class Handle {
public:
    Handle() = default;
    explicit Handle(T* owned) noexcept : p_(owned) {}
    Handle(Handle&& o) noexcept : p_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        reset(o.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Gives up ownership without releasing.
    [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T* owned = nullptr) noexcept {
        if (T* old = std::exchange(p_, owned)) Release(old);
    }
    // For out-parameters (`GError**`): the handle must be empty.
    T** out() noexcept { return &p_; }

private:
    T* p_ = nullptr;
};

template <class T, auto Ref, auto Unref>
class RefPtr {
public:
    RefPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" return value).
    static RefPtr adopt(T* owned) noexcept { return RefPtr(owned); }
    // Takes a new reference to an object someone else owns ("transfer none").
    static RefPtr share(T* borrowed) noexcept {
        if (borrowed) Ref(borrowed);
        return RefPtr(borrowed);
    }
    RefPtr(const RefPtr& o) noexcept : RefPtr(share(o.p_)) {}
    RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    RefPtr& operator=(RefPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~RefPtr() { reset(); }

    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept {
        if (T* old = std::exchange(p_, nullptr)) Unref(old);
    }

private:
    explicit RefPtr(T* owned) noexcept : p_(owned) {}
    T* p_ = nullptr;
};

}  // namespace vx::platform
