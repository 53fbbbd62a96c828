// Stands in for the WebView2 runtime (EmbeddedBrowserWebView.dll) where there is none (Wine): the
// same entry point and interfaces, no browser. It writes what the shell asks of it, one JSON object
// a line, to VOXTRELL_FAKE_WEBVIEW_LOG, and plays the page from VOXTRELL_FAKE_WEBVIEW_SCRIPT: a JSON
// array of steps, one per tick of the shell's own message loop:
//   {"post": text, "source"?: uri}   a web message from the page (source: the page shown)
//   {"request": uri}                 a resource request under the filters; the response is logged
//   {"navigate": uri}                the page navigates; whether the shell cancels is logged
//   {"wait_posted": text}            until a message posted to the page contains `text` (20 s at most)
//   {"drop": [paths], "at": [x, y]}  files dropped on the window (WM_DROPFILES)
//   {"hit": [x, y]}                  WM_NCHITTEST at that point of the window; the answer is logged
//   {"state": true}                  the window's state is logged (maximised, minimised, visible)
//   {"wait_restored": true}          until the window is not minimised (20 s at most), then as "state"
//   {"close": true}                  the system's close command (WM_CLOSE)
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win32_text.hpp"
#include "shell/win32/webview2.hpp"

using namespace vx::webview2;
using json = nlohmann::ordered_json;
using vx::platform::win32::narrow;
using vx::platform::win32::widen;

namespace {

// Appends one record to the log. The static initialiser runs at the first call, so the environment
// is read once; with no path set, or a file that won't open, the handle stays null and every call
// returns early. Mode "ab" adds to what an earlier process left there.
void log(const json& entry) {
    static FILE* file = [] {
        const wchar_t* path = _wgetenv(L"VOXTRELL_FAKE_WEBVIEW_LOG");
        return path ? _wfopen(path, L"ab") : nullptr;
    }();
    if (!file) return;
    // dump() without an indent escapes line breaks inside strings, so a record stays on a single
    // line whatever text it carries.
    std::string line = entry.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);  // the shell ends its process at once
}

// Returns memory from CoTaskMemAlloc because COM string results are freed by the caller with
// CoTaskMemFree. The extra unit holds the terminator: "GET" takes 4 wide characters, 8 bytes on
// Windows.
LPWSTR copy(const std::string& text) {
    std::wstring w = widen(text);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
    memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    return out;
}

// Work for the shell's message loop, one item a tick, as the real runtime calls back asynchronously.
std::deque<std::function<bool()>> work;  // an item returning false is tried again next tick

// Runs at most one item a tick, so the shell handles its own messages between two steps. Nothing
// here locks the queue: later() and tick() have to run on the same thread.
void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
    if (work.empty()) return;
    // Taken off the queue before it runs, since an item may itself call later(); the one queued by
    // Navigate adds the whole page script.
    auto item = std::move(work.front());
    work.pop_front();
    // An unfinished item goes back to the front, not the end, so a waiting step holds up all those
    // behind it and the script keeps its order.
    if (!item()) work.push_front(std::move(item));
}

// Queues work in first-in, first-out order. The first call starts a 20 ms timer with no window,
// whose WM_TIMER messages go to the calling thread; nothing queued runs until that thread pumps
// messages.
void later(std::function<bool()> f) {
    static UINT_PTR timer = SetTimer(nullptr, 0, 20, &tick);
    (void)timer;
    work.push_back(std::move(f));
}

// Supplies the IUnknown part for every fake COM object below. An object is born with one
// reference, which belongs to whoever called new: that code either hands it to its caller or calls
// Release.
template <class Interface>
class Object : public Interface {
public:
    // Answers for IID_IUnknown alone. Any other id, the object's own interface included, sets the
    // result to null and returns E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown) {
            *out = this;
            // The pointer handed out carries its own reference, which the caller must release.
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because refs_ no longer exists once the object has
        // deleted itself.
        ULONG left = --refs_;
        if (!left) delete this;
        return left;
    }
    // Virtual so that the delete in Release reaches the derived destructor, where streams,
    // requests and handlers held by the object are let go.
    virtual ~Object() = default;

private:
    std::atomic<ULONG> refs_ = 1;
};

// Defines the add and remove pair for an event that is never raised here. Registration succeeds so
// that the shell's setup goes on, but the handler is neither kept nor called and the token is not
// written.
#define UNUSED_EVENT(name)                                                                 \
    HRESULT STDMETHODCALLTYPE add_##name(IUnknown*, EventToken*) override { return S_OK; } \
    HRESULT STDMETHODCALLTYPE remove_##name(EventToken) override { return S_OK; }

// Settings have no effect and are not remembered: a getter answers TRUE even after FALSE was put.
// What the shell asked for can be seen in the log alone.
class Settings final : public Object<ICoreWebView2Settings> {
public:
// The macro writes both accessors and uses the name as the log value:
// put_IsStatusBarEnabled(FALSE) logs setting "IsStatusBarEnabled" with value false.
#define SETTING(name)                                        \
    HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override { \
        *v = TRUE;                                           \
        return S_OK;                                         \
    }                                                        \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {  \
        log({{"setting", #name}, {"value", bool(v)}});       \
        return S_OK;                                         \
    }
    SETTING(IsScriptEnabled)
    SETTING(IsWebMessageEnabled)
    SETTING(AreDefaultScriptDialogsEnabled)
    SETTING(IsStatusBarEnabled)
    SETTING(AreDevToolsEnabled)
    SETTING(AreDefaultContextMenusEnabled)
    SETTING(AreHostObjectsAllowed)
    SETTING(IsZoomControlEnabled)
    SETTING(IsBuiltInErrorPageEnabled)
#undef SETTING
};

// The shell's answer to a resource request. It is made by Environment::CreateWebResourceResponse
// and read back through describe() once the shell's handler has returned.
class Response final : public Object<ICoreWebView2WebResourceResponse> {
public:
    // Takes its own reference on the stream, so the shell may release its pointer right after
    // creating the response. A null stream is allowed and stands for no body.
    Response(IStream* content, int status, std::string headers)
        : content_(content), status_(status), headers_(std::move(headers)) {
        if (content_) content_->AddRef();
    }
    ~Response() override {
        if (content_) content_->Release();
    }
    // Summarises the response for the log: status, headers, body size and the first 15 bytes, or
    // the whole body if shorter. It reads through the shared stream, so the stream's position is
    // at the end afterwards.
    json describe() const {
        std::string body;
        if (content_) {
            LARGE_INTEGER zero{};
            // Rewinds first, because whoever filled the stream may have left its position after
            // the last byte written, and reading from there would give an empty body.
            content_->Seek(zero, STREAM_SEEK_SET, nullptr);
            char buffer[4096];
            ULONG got = 0;
            // Reaching the end is not a failure code for a stream, so the zero count is what ends
            // the loop. A 5000-byte body takes reads of 4096, 904 and then 0.
            while (SUCCEEDED(content_->Read(buffer, sizeof buffer, &got)) && got)
                body.append(buffer, got);
        }
        return {{"status", status_}, {"headers", headers_}, {"bytes", body.size()}, {"starts", body.substr(0, 15)}};
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override {
        *v = content_;
        if (content_) content_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* v) override {
        *v = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* v) override {
        *v = copy("");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }

private:
    IStream* content_;
    int status_;
    std::string headers_;
};

// A request as the page would send it: a GET with no body for the given address. Calls that would
// change it return E_NOTIMPL.
class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::string uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        *v = copy(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* v) override {
        *v = copy("GET");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override {
        *v = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(IUnknown**) override { return E_NOTIMPL; }

private:
    std::string uri_;
};

// Carries one request to the shell and the response back. It owns the request from its creation
// and holds a reference on whatever response the shell puts, releasing both when destroyed.
class ResourceArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit ResourceArgs(std::string uri) : request_(new Request(std::move(uri))) {}
    ~ResourceArgs() override {
        request_->Release();
        if (response_) response_->Release();
    }
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** v) override {
        *v = request_;
        request_->AddRef();
        return S_OK;
    }
    // Gives null with S_OK as long as no response has been put, so the result needs a null check
    // as well as the HRESULT.
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** v) override {
        *v = response_;
        if (response_) response_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* v) override {
        // The new response is referenced before the old one is released. In the other order,
        // putting the same object again could destroy it while it is being stored. Null clears the
        // response.
        if (v) v->AddRef();
        if (response_) response_->Release();
        response_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(int* v) override {
        *v = kResourceContextAll;
        return S_OK;
    }
    // The cast is valid because responses come from this file's Environment; an object of another
    // class would be misread. With no response put, the log gets null.
    json response() const {
        return response_ ? static_cast<Response*>(response_)->describe() : json(nullptr);  // only ours are ever put
    }

private:
    ICoreWebView2WebResourceRequest* request_;
    ICoreWebView2WebResourceResponse* response_ = nullptr;
};

// One message from the page, offered in the two forms the interface has: the plain text, or the
// same text as a JSON string.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::string source, std::string text) : source_(std::move(source)), text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
        *v = copy(source_);
        return S_OK;
    }
    // Encodes the text as a JSON string, even if it already looks like JSON: hi becomes "hi" with
    // its quotes, and {"a":1} arrives as a quoted string with its inner quotes escaped.
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override {
        *v = copy(json(text_).dump());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
        *v = copy(text_);
        return S_OK;
    }

private:
    std::string source_, text_;
};

// Describes one navigation to the shell, always as started by the user and not redirected. The
// shell's decision comes back through put_Cancel.
class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit NavigationArgs(std::string uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
        *v = copy(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
        *v = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
        *v = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
        *v = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
        cancel = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override {
        *v = 1;
        return S_OK;
    }
    // Public so that WebView::navigation_allowed can read the decision directly after the handler
    // returns. FALSE at the start means that a handler which does nothing lets the navigation
    // pass.
    BOOL cancel = FALSE;

private:
    std::string uri_;
};

// Declared early because Controller stores a pointer to the view while WebView uses Controller's
// members. Controller::get_CoreWebView2 needs the full class, so its body follows WebView.
class WebView;

// Links the shell's window to the view. Bounds and zoom are stored and can be read back;
// visibility is logged without being stored. Nothing is drawn.
class Controller final : public Object<ICoreWebView2Controller> {
public:
    Controller(HWND parent, WebView* view) : parent(parent), view_(view) {}
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
        *v = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
        log({{"visible", bool(v)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* v) override {
        *v = bounds_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT v) override {
        bounds_ = v;
        log({{"bounds", {v.left, v.top, v.right, v.bottom}}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* v) override {
        *v = zoom_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double v) override {
        zoom_ = v;
        log({{"zoom", v}});
        return S_OK;
    }
    UNUSED_EVENT(ZoomFactorChanged)
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT b, double z) override {
        // Goes through the two setters, so a combined call leaves the same two records, bounds and
        // then zoom, as separate calls would.
        put_Bounds(b);
        return put_ZoomFactor(z);
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return S_OK; }
    UNUSED_EVENT(MoveFocusRequested)
    UNUSED_EVENT(GotFocus)
    UNUSED_EVENT(LostFocus)
    UNUSED_EVENT(AcceleratorKeyPressed)
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override {
        *v = parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND v) override {
        parent = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override;

    // The window that the script's drop, hit, state and close steps act on. They read it when they
    // run, so a change through put_ParentWindow applies to the steps still queued.
    HWND parent;

private:
    WebView* view_;
    RECT bounds_{};
    double zoom_ = 1;
};

// Adds a reference to a pointer about to be stored or handed out and returns it, so both fit in
// one expression. Null passes through.
template <class T>
T* hold(T* p) {
    if (p) p->AddRef();
    return p;
}

// Plays the page. The shell registers its handlers, scripts and filter, then calls Navigate; if
// that is allowed, the page's own resource is requested and the script's steps are queued.
// Handlers are called from the queue, not from inside the shell's call.
class WebView final : public Object<ICoreWebView2> {
public:
    Controller* controller = nullptr;  // not owned: the controller owns this view
    ~WebView() override {
        // The handlers have three unrelated types, so each is cast to IUnknown to fit in one list.
        // Those never registered are null and skipped.
        for (IUnknown* h : {static_cast<IUnknown*>(on_message_), static_cast<IUnknown*>(on_resource_),
                            static_cast<IUnknown*>(on_navigation_)})
            if (h) h->Release();
    }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** v) override {
        *v = new Settings();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
        *v = copy(source_);
        return S_OK;
    }
    // Logs at once, with the number of scripts added so far, which shows whether the shell
    // installed them before navigating. The rest waits for a tick, so handlers registered after
    // this call but before that tick still take part.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        std::string target = narrow(uri);
        log({{"navigate", target}, {"scripts_before", scripts_}});
        // The address is captured as a string of its own, because the caller's pointer need not
        // outlive this call.
        later([this, target] {
            // A cancelled navigation is finished work, hence true: false would raise the event
            // again next tick. The source stays as it was and the script is not played.
            if (!navigation_allowed(target)) return true;
            source_ = target;
            request(target);
            play_script();
            return true;
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventToken* t) override {
        on_navigation_ = hold(h);
        t->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken) override { return S_OK; }
    UNUSED_EVENT(ContentLoading)
    UNUSED_EVENT(SourceChanged)
    UNUSED_EVENT(HistoryChanged)
    UNUSED_EVENT(NavigationCompleted)
    UNUSED_EVENT(FrameNavigationStarting)
    UNUSED_EVENT(FrameNavigationCompleted)
    UNUSED_EVENT(ScriptDialogOpening)
    UNUSED_EVENT(PermissionRequested)
    UNUSED_EVENT(ProcessFailed)
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
        // The script is never run. It is counted, measured and searched for two fixed pieces of
        // text, and those findings go to the log.
        std::string text = narrow(script);
        ++scripts_;
        log({{"script_bytes", text.size()},
             {"defines_voxtrell", text.find("Object.defineProperty(window, \"voxtrell\"") != std::string::npos},
             {"speaks_webview", text.find("window.chrome.webview") != std::string::npos}});
        if (done) {
            // The handler is called on a later tick, when the caller may already have dropped its
            // pointer, so the queued item holds a reference until the call is made.
            done->AddRef();
            later([done] {
                done->Invoke(S_OK, L"1");
                done->Release();
                return true;
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown*) override {
        log({{"execute", narrow(script)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override {
        std::string message = narrow(text);
        // Kept for the wait_posted steps, which search everything posted so far. The line break
        // keeps a search text without one from matching across the end of one message and the
        // start of the next.
        posted_ += message + "\n";
        // Parsed so that the log holds the message as a JSON value and not as an escaped string.
        // The text must be valid JSON, as parse throws otherwise.
        log({{"posted", json::parse(message)}});
        return S_OK;
    }
    // Only logged: text sent this way is not added to posted_, so a wait_posted step does not see
    // it.
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        log({{"posted_string", narrow(text)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventToken* t) override {
        on_message_ = hold(h);
        t->value = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
    // There is no separate browser process, so the shell is given its own process id.
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* v) override {
        *v = GetCurrentProcessId();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* v) override {
        *v = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* v) override {
        *v = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                     EventToken* t) override {
        t->value = 3;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken) override { return S_OK; }
    UNUSED_EVENT(DocumentTitleChanged)
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* v) override {
        *v = copy("");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
    UNUSED_EVENT(ContainsFullScreenElementChanged)
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* v) override {
        *v = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                       EventToken* t) override {
        on_resource_ = hold(h);
        t->value = 4;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken) override { return S_OK; }
    // Keeps a single filter: a later call replaces the earlier one. The context is logged but
    // plays no part in matching.
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
        filter_ = narrow(uri);
        log({{"filter", filter_}, {"context", context}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, int) override { return S_OK; }
    UNUSED_EVENT(WindowCloseRequested)

private:
    // Raises the navigation event and returns whether the shell let it pass. The handler must
    // decide before it returns; with no handler the navigation is allowed.
    bool navigation_allowed(const std::string& uri) {
        auto* args = new NavigationArgs(uri);
        if (on_navigation_) on_navigation_->Invoke(this, args);
        // Copied out before Release, which may delete the arguments.
        const bool cancelled = args->cancel;
        args->Release();
        log({{"navigation", uri}, {"cancelled", cancelled}});
        return !cancelled;
    }

    // Offers one resource to the shell and logs the answer. An address outside the filter, or a
    // missing handler, is logged with a null response and never reaches the shell.
    void request(const std::string& uri) {
        // Only what the filter ("<origin>/*") covers reaches the shell.
        const bool filtered = filter_.size() > 1 && uri.starts_with(filter_.substr(0, filter_.size() - 1));
        if (!filtered || !on_resource_) {
            log({{"request", uri}, {"response", nullptr}});
            return;
        }
        auto* args = new ResourceArgs(uri);
        on_resource_->Invoke(this, args);
        // The response is read while the arguments are still held, as their destructor releases
        // it.
        log({{"request", uri}, {"response", args->response()}});
        args->Release();
    }

    // Delivers a message as if the page at source had sent it, which lets a script try one from a
    // foreign address. Without a handler the message is dropped unlogged.
    void post_from_page(const std::string& source, const std::string& text) {
        auto* args = new MessageArgs(source, text);
        if (on_message_) on_message_->Invoke(this, args);
        args->Release();
    }

    // Builds the memory block a real file drop would carry and posts it to the window. The step
    // needs both "drop" and "at".
    void drop(const json& step) {
        // A DROPFILES block followed by the paths, each ending in NUL, and one more NUL.
        std::wstring names;
        // The terminator is added by hand for each path. A single path of 4 characters gives 4 + 1
        // units, and the closing NUL makes 6, or 12 bytes after the header.
        for (const auto& p : step["drop"])
            names += widen(p.get<std::string>()) + L'\0';
        names += L'\0';
        // GHND gives a movable, zeroed block. Zeroing leaves fNC at FALSE, which marks the drop
        // point as client coordinates.
        HGLOBAL block = GlobalAlloc(GHND, sizeof(DROPFILES) + names.size() * sizeof(wchar_t));
        auto* files = static_cast<DROPFILES*>(GlobalLock(block));
        // The offset in bytes from the start of the block to the first path; the names are copied
        // to that same offset below.
        files->pFiles = sizeof(DROPFILES);
        files->pt = {step["at"][0].get<LONG>(), step["at"][1].get<LONG>()};
        // Marks the names as wide characters; otherwise the receiver would read them as ANSI text.
        files->fWide = TRUE;
        memcpy(reinterpret_cast<char*>(files) + sizeof(DROPFILES), names.data(), names.size() * sizeof(wchar_t));
        GlobalUnlock(block);
        // Posted, so the shell handles it from its message loop after this step is done. From here
        // the block belongs to the receiver, which frees it with DragFinish.
        PostMessageW(controller->parent, WM_DROPFILES, reinterpret_cast<WPARAM>(block), 0);
    }

    // Turns the script into queue items, one per step, behind whatever is already waiting. With no
    // script set the page simply stays idle.
    void play_script() {
        const wchar_t* path = _wgetenv(L"VOXTRELL_FAKE_WEBVIEW_SCRIPT");
        if (!path) return;
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        // Exceptions are off: a missing or malformed file gives a discarded value, which is not an
        // array and so ends in the log record below.
        json steps = json::parse(in, nullptr, false);
        if (!steps.is_array()) {
            log({{"error", "the page script is not a JSON array"}});
            return;
        }
        for (const auto& step : steps) {
            // The step is copied because the parsed array is gone when the item runs. The default
            // time_point means the wait has not begun; mutable lets the item store its start time,
            // which survives retries because tick() puts the same item back.
            later([this, step, started = std::chrono::steady_clock::time_point()]() mutable {
                HWND window = controller->parent;
                if (step.contains("post")) {
                    // Without "source" the message comes from the page shown when the step runs,
                    // so an earlier navigate step changes the default.
                    post_from_page(step.value("source", source_), step["post"].get<std::string>());
                } else if (step.contains("request")) {
                    request(step["request"].get<std::string>());
                } else if (step.contains("navigate")) {
                    std::string uri = step["navigate"].get<std::string>();
                    // Moves the source only. Unlike Navigate it neither requests the resource nor
                    // plays the script again, so a script with a navigate step does not restart
                    // itself.
                    if (navigation_allowed(uri)) source_ = uri;
                } else if (step.contains("wait_posted")) {
                    std::string text = step["wait_posted"].get<std::string>();
                    // The clock starts at the first try, not when the script is queued, so time
                    // spent in earlier steps does not count towards the 20 seconds.
                    if (started == std::chrono::steady_clock::time_point()) started = std::chrono::steady_clock::now();
                    // The search covers all messages since the view was created, so one posted
                    // before this step began also satisfies it.
                    if (posted_.find(text) != std::string::npos) return true;
                    if (std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) return false;
                    // Giving up is logged and the script goes on with the next step, so a missing
                    // message cannot stall it for good.
                    log({{"timeout", text}});
                } else if (step.contains("drop")) {
                    drop(step);
                } else if (step.contains("hit")) {
                    RECT r;
                    GetWindowRect(window, &r);
                    // The script's point counts from the window's top left corner, but
                    // WM_NCHITTEST takes screen coordinates: with the window at (100, 50), a hit
                    // of [5, 8] asks about (105, 58).
                    const LONG x = r.left + step["hit"][0].get<LONG>(), y = r.top + step["hit"][1].get<LONG>();
                    // Sent, not posted, because the window's answer is the return value to be
                    // logged.
                    LRESULT answer = SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(x, y));
                    log({{"hit", step["hit"]}, {"answer", answer}});
                } else if (step.contains("wait_restored")) {
                    if (started == std::chrono::steady_clock::time_point()) started = std::chrono::steady_clock::now();
                    // After 20 seconds the step stops waiting and logs the state anyway;
                    // "minimized" is then true, which tells a timeout from a restored window.
                    if (IsIconic(window) && std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
                        return false;
                    log({{"state",
                          {{"maximized", bool(IsZoomed(window))},
                           {"minimized", bool(IsIconic(window))},
                           {"visible", bool(IsWindowVisible(window))}}}});
                } else if (step.contains("state")) {
                    log({{"state",
                          {{"maximized", bool(IsZoomed(window))},
                           {"minimized", bool(IsIconic(window))},
                           {"visible", bool(IsWindowVisible(window))}}}});
                } else if (step.contains("close")) {
                    // Posted so that this step returns before the shell starts to close its
                    // window.
                    PostMessageW(window, WM_CLOSE, 0, 0);
                }
                // The step is done. One with no known key also ends here, without effect and
                // without a log record.
                return true;
            });
        }
    }

    std::string source_ = "about:blank";
    std::string filter_;
    // All JSON messages posted to the page, each followed by a line break; it only grows.
    std::string posted_;
    int scripts_ = 0;
    // This and the two below each hold a counted reference to the shell's handler, or null until
    // one is registered.
    ICoreWebView2WebMessageReceivedEventHandler* on_message_ = nullptr;
    ICoreWebView2WebResourceRequestedEventHandler* on_resource_ = nullptr;
    ICoreWebView2NavigationStartingEventHandler* on_navigation_ = nullptr;
};

HRESULT Controller::get_CoreWebView2(ICoreWebView2** v) {
    *v = hold(view_);
    return S_OK;
}

// The factory the shell receives first. It creates the controller with its view, and the responses
// that the shell later puts into resource requests.
class Environment final : public Object<ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
        log({{"controller_for_window", bool(IsWindow(parent))}});
        auto* view = new WebView();  // lives as long as the process, as the shell's does
        auto* controller = new Controller(parent, view);
        // Set before the controller is handed out, because the view's script steps reach the
        // window through this pointer.
        view->controller = controller;
        done->AddRef();
        // Answers on a later tick, so the shell gets S_OK from this call before its handler
        // receives the controller. The handler's reference taken above keeps it alive until then.
        later([done, controller] {
            done->Invoke(S_OK, controller);
            done->Release();
            return true;
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        *response = new Response(content, status, headers ? narrow(headers) : std::string());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
        *v = copy("0.0.0.0-stand-in");
        return S_OK;
    }
    UNUSED_EVENT(NewBrowserVersionAvailable)
};

}  // namespace

// The export through which the shell gets in. It logs the arguments and later passes an
// Environment to the handler; from there the shell asks for a controller, takes the view from it
// and navigates. Each handover waits for a tick, so the calling thread must pump messages.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance, int runtime_type, LPCWSTR user_data_folder,
                                                ICoreWebView2EnvironmentOptions* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    // Starts as null so that missing options, or a getter that sets nothing, are logged as an
    // empty version and nothing is freed.
    LPWSTR version = nullptr;
    if (options) options->get_TargetCompatibleBrowserVersion(&version);
    log({{"create_environment",
          {{"check_running_instance", check_running_instance},
           {"runtime_type", runtime_type},
           {"user_data_folder", user_data_folder ? narrow(user_data_folder) : std::string()},
           {"target_version", version ? narrow(version) : std::string()}}}});
    if (version) CoTaskMemFree(version);
    // Checked after logging, so a call without a handler still leaves its record.
    if (!done) return E_INVALIDARG;
    done->AddRef();
    later([done] {
        auto* environment = new Environment();
        done->Invoke(S_OK, environment);
        // Drops the creating reference once the handler has returned: the environment lives on
        // only if the shell took a reference of its own.
        environment->Release();
        done->Release();
        return true;
    });
    return S_OK;
}
