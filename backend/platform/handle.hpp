#pragma once
// Owning handles for C resources: UniqueValue<V, Release, Empty> owns one value that has an empty
// form (a descriptor of -1, a null Windows handle) alone, move-only; Handle<T, Release> is that for
// a pointer; RefPtr<T, Ref, Unref> shares a reference-counted object (copies take a reference).
// One alias per resource type sits beside the API it wraps; nothing else calls the release
// functions.
#include <utility>

namespace vx::platform {

template <class V, auto Release, V Empty>
class UniqueValue {
public:
    UniqueValue() = default;
    explicit UniqueValue(V owned) noexcept : v_(owned) {}
    UniqueValue(UniqueValue&& o) noexcept : v_(o.release()) {}
    UniqueValue& operator=(UniqueValue&& o) noexcept {
        reset(o.release());
        return *this;
    }
    UniqueValue(const UniqueValue&) = delete;
    UniqueValue& operator=(const UniqueValue&) = delete;
    ~UniqueValue() { reset(); }

    V get() const noexcept { return v_; }
    explicit operator bool() const noexcept { return v_ != Empty; }
    // Gives up ownership without releasing.
    [[nodiscard]] V release() noexcept { return std::exchange(v_, Empty); }
    // Releases the one held (errors ignored) and holds `owned`.
    void reset(V owned = Empty) noexcept {
        if (V old = std::exchange(v_, owned); old != Empty) Release(old);
    }

protected:
    V v_ = Empty;
};

template <class T, auto Release>
class Handle : public UniqueValue<T*, Release, nullptr> {
public:
    using UniqueValue<T*, Release, nullptr>::UniqueValue;
    T* operator->() const noexcept { return this->v_; }
    // For out-parameters (`GError**`): the handle must be empty.
    T** out() noexcept { return &this->v_; }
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
