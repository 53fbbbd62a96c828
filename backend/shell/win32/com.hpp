#pragma once
// An owning COM pointer, and a COM callback object around a lambda, for the WebView2 handlers.
#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <new>
#include <utility>

namespace vx::shell {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() {
        if (p_) p_->Release();
    }
    // Shares a pointer someone else owns.
    static ComPtr share(T* p) {
        ComPtr c;
        c.p_ = p;
        if (p) p->AddRef();
        return c;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters: releases what is held and hands out the slot.
    T** put() {
        *this = ComPtr();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

// IUnknown for an object of ours with one interface; made with one reference.
template <class Interface, const IID& kIid>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == kIid) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (!left) delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> refs_ = 1;
};

// One handler interface (its Invoke taking Args) over a function.
template <class Interface, const IID& kIid, class... Args>
class Callback final : public ComObject<Interface, kIid> {
public:
    using Function = std::function<HRESULT(Args...)>;
    static Interface* make(Function f) { return new (std::nothrow) Callback(std::move(f)); }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return f_(args...); }

private:
    explicit Callback(Function f) : f_(std::move(f)) {}
    Function f_;
};

// Hands a fresh callback to `add` (which takes its own reference) and lets go of it.
template <class Handler, class Add>
HRESULT with_callback(typename Handler::Function f, Add add) {
    auto* handler = Handler::make(std::move(f));
    if (!handler) return E_OUTOFMEMORY;
    HRESULT hr = add(handler);
    handler->Release();
    return hr;
}

}  // namespace vx::shell
