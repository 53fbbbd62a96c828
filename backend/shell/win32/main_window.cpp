// The main window on Win32: a frameless top-level window whose client area is the WebView2
// controller, the page served from the executable, and the page's window operations.
#include <dwmapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windowsx.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "contract.hpp"
#include "platform/desktop_session.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/win32_text.hpp"
#include "shell/page_files.hpp"
#include "shell/win32/gui_app.hpp"
#include "shell/win32/webview2_loader.hpp"
#include "transcription/batch.hpp"

namespace vx::shell {

namespace {

using namespace webview2;
using platform::win32::narrow;
using platform::win32::widen;

constexpr const wchar_t* kClass = L"VoxtrellMainWindow";
constexpr const wchar_t* kTitle = L"Voxtrell \u2014 Local Transcription";
// Sizes are logical pixels, scaled where they are used: at 144 DPI the window starts at 1500 by
// 1110 and cannot be dragged below 1230 by 900.
constexpr int kWidth = 1000;
constexpr int kHeight = 740;
constexpr int kMinWidth = 820;
constexpr int kMinHeight = 600;
// Logical pixels around the view where the pointer resizes the window: the view would take them otherwise.
constexpr int kResizeBorder = 4;
constexpr int kIconResource = 1;  // apps/gui/voxtrell.rc
constexpr UINT_PTR kCloseTimer = 1;  // while the page has not answered a close from outside
// Private messages continue from kDeliverMessage, which is WM_APP + 1; a new one needs a number of
// its own, as they all arrive in the same handler.
constexpr UINT kBatchEnded = WM_APP + 2;    // lParam: the tally's text, which the window takes
constexpr UINT kBringForward = WM_APP + 3;  // the batch's note was clicked

using EnvironmentDone = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, kIidEnvironmentCompleted,
                                 HRESULT, ICoreWebView2Environment*>;
using ControllerDone = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, kIidControllerCompleted,
                                HRESULT, ICoreWebView2Controller*>;
using MessageHandler = Callback<ICoreWebView2WebMessageReceivedEventHandler, kIidWebMessageReceivedHandler,
                                ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ResourceHandler = Callback<ICoreWebView2WebResourceRequestedEventHandler, kIidWebResourceRequestedHandler,
                                 ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationHandler = Callback<ICoreWebView2NavigationStartingEventHandler, kIidNavigationStartingHandler,
                                   ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowHandler = Callback<ICoreWebView2NewWindowRequestedEventHandler, kIidNewWindowRequestedHandler,
                                  ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ScriptAdded = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, kIidAddScriptCompleted,
                             HRESULT, LPCWSTR>;

std::string take(LPWSTR text) {
    if (!text) return {};
    std::string out = narrow(text);
    CoTaskMemFree(text);
    return out;
}

// The slash after the origin matters: without it, a longer host name that merely begins with the
// same text would pass as the page's own.
bool own_page(std::string_view uri) { return uri.starts_with(std::string(kPageOrigin) + "/") || uri == "about:blank"; }

// Tests run where nobody can press a message box's button: they set VOXTRELL_NO_MESSAGE_BOX and
// read the text from standard error.
void tell_user(const std::string& text) {
    if (_wgetenv(L"VOXTRELL_NO_MESSAGE_BOX")) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        return;
    }
    MessageBoxW(nullptr, widen(text).c_str(), L"Voxtrell", MB_OK | MB_ICONERROR);
}

// Windows' "choose your app mode"; light when the setting is missing (before Windows 10).
bool system_prefers_dark() {
    // The result of the read is not checked, because a missing value leaves light at 1, and that
    // already means the light scheme.
    DWORD light = 1, bytes = sizeof(light);
    RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                 L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &bytes);
    return light == 0;
}

// The one window and the view inside it. create() makes the window and connects it to the bridge,
// the file dialog and the app's callbacks; start_view() then begins a chain that ends in
// on_controller, where the page is loaded. Until that point controller_ and view_ are null while
// window messages already arrive, so the message handlers test controller_ before using it. The
// callbacks capture this, so the object must outlive the message loop.
class MainWindow final : public WindowHost {
public:
    explicit MainWindow(GuiApp& app) : app_(app) {}

    bool create();
    HRESULT start_view(const WebViewRuntime& runtime);
    void fail(const std::string& text);

    bool is_maximized() override { return IsZoomed(hwnd_); }
    void minimize() override { ShowWindow(hwnd_, SW_MINIMIZE); }
    void toggle_maximize() override { ShowWindow(hwnd_, IsZoomed(hwnd_) ? SW_RESTORE : SW_MAXIMIZE); }
    void close() override { end_process(); }
    void start_dragging() override {
        // The request arrives after the page saw the mouse-down; move only while the button is still held.
        if (!(GetAsyncKeyState(GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON) & 0x8000)) return;
        POINT at{};
        GetCursorPos(&at);
        // The system's move loop starts from a press on a caption, which this window does not
        // have. Giving up the capture and sending such a press lets DefWindowProcW run the loop,
        // and the call returns when the move is over.
        ReleaseCapture();
        SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
    }
    void set_zoom(double level) override {
        if (controller_) controller_->put_ZoomFactor(level);
    }
    std::string theme() override { return system_prefers_dark() ? "dark" : "light"; }
    void answer_close(bool close);

private:
    static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    // Physical pixels per logical pixel, read afresh each time because the window can move to a
    // monitor with another DPI.
    double scale() const { return GetDpiForWindow(hwnd_) / 96.0; }
    // Rounded to the nearest pixel: 4 at 96 DPI, 6 at 144. A maximised window has no border, so
    // the view fills it and hit_test offers no resize edges.
    int border() const { return IsZoomed(hwnd_) ? 0 : int(kResizeBorder * scale() + 0.5); }
    LRESULT hit_test(POINT screen) const;
    void fit_view();
    void report_size();
    void take_drop(HDROP drop);
    void tell_batch_ended(const std::string& text);
    void bring_forward();
    HRESULT on_environment(HRESULT error, ICoreWebView2Environment* environment);
    HRESULT on_controller(HRESULT error, ICoreWebView2Controller* controller);
    HRESULT on_resource(ICoreWebView2WebResourceRequestedEventArgs* args);

    GuiApp& app_;
    HWND hwnd_ = nullptr;
    // Kept after start-up because on_resource builds its responses from it.
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
    // The last size told to the page, in logical pixels; -1 matches no real size, so the first
    // report always goes out.
    int last_width_ = -1;
    int last_height_ = -1;
    // True from the first outside close until the page answers. Further closes in that time are
    // ignored, so they neither repeat the question nor restart the timer.
    bool close_asked_ = false;
};

LRESULT CALLBACK MainWindow::procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The object travels as the creation parameter and is stored in the window at the first
    // chance. hwnd_ is set here too, since handle() uses it for messages that arrive before
    // CreateWindowExW has returned.
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // WM_GETMINMAXINFO, for one, comes before WM_NCCREATE, when no object is stored yet; the
    // default handling takes such messages.
    return self ? self->handle(msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT MainWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_NCCALCSIZE:
            // No native frame: the whole window is client area. A maximised window overhangs the
            // screen by its frame, so that part is taken off.
            if (wp && IsZoomed(hwnd_)) {
                auto* p = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp);
                const int dpi = int(GetDpiForWindow(hwnd_));
                const int frame =
                    GetSystemMetricsForDpi(SM_CXFRAME, dpi) + GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
                // Negative amounts shrink the rectangle: with a frame of 8, a window spanning -8
                // to 1928 gets a client area from 0 to 1920, exactly the screen's width.
                InflateRect(&p->rgrc[0], -frame, -frame);
            }
            // Returning 0 with wp set accepts the rectangle as it stands, so no room is kept for a
            // caption or frame. With wp zero the default calculation is used.
            return wp ? 0 : DefWindowProcW(hwnd_, msg, wp, lp);
        case WM_NCHITTEST:
            return hit_test({GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lp);
            info->ptMinTrackSize = {LONG(kMinWidth * scale()), LONG(kMinHeight * scale())};
            return 0;
        }
        case WM_SIZE:
            fit_view();
            report_size();
            return 0;
        case WM_DPICHANGED: {
            auto* r = reinterpret_cast<RECT*>(lp);
            // The system proposes a rectangle for the new DPI. Taking it leads to WM_SIZE, which
            // fits the view again; if the logical size is unchanged, report_size stays quiet.
            SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_MOVE:
        case WM_MOVING:
            // The view has to hear of moves of its parent to place its own pop-ups. The break lets
            // the default handling see the message as well.
            if (controller_) controller_->NotifyParentWindowPositionChanged();
            break;
        case WM_SETFOCUS:
            // Keyboard focus goes on to the page, since the window itself has nothing to type
            // into.
            if (controller_) controller_->MoveFocus(0);
            return 0;
        case WM_ERASEBKGND: {
            // The strip around the view takes the page's background colour for the scheme.
            RECT area;
            GetClientRect(hwnd_, &area);
            // Made for each erase, so that a change of scheme shows at the next one, and deleted
            // below to keep GDI objects from piling up. Returning 1 says that the background is
            // done.
            HBRUSH brush = CreateSolidBrush(system_prefers_dark() ? RGB(0x16, 0x18, 0x1d) : RGB(0xf6, 0xf7, 0xf9));
            FillRect(reinterpret_cast<HDC>(wp), &area, brush);
            DeleteObject(brush);
            return 1;
        }
        case WM_DROPFILES:
            take_drop(reinterpret_cast<HDROP>(wp));
            return 0;
        case kDeliverMessage:
            app_.bridge().run_delivery();
            return 0;
        case kBatchEnded: {
            // Takes ownership of the string that the poster released, so it is freed however this
            // case ends.
            std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lp));
            tell_batch_ended(*text);
            return 0;
        }
        case kBringForward:
            bring_forward();
            return 0;
        case WM_CLOSE:
            // A close from outside the page may lose unsaved corrections: the page is asked first,
            // and has kCloseAnswerMs to answer (answer_close) before the window closes all the same.
            if (!close_asked_) {
                close_asked_ = true;
                app_.bridge().post_event(contract::kEventCloseRequested, nullptr);
                SetTimer(hwnd_, kCloseTimer, UINT(contract::kCloseAnswerMs), nullptr);
            }
            return 0;
        case WM_TIMER:
            // The timer only fires if answer_close has not stopped it, which means that the page
            // gave no answer in time.
            if (wp == kCloseTimer) end_process();
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

void MainWindow::answer_close(bool close) {
    // A yes ends the process here. What follows is the no: the timer must go, or it would close
    // the window during the person's decision, and clearing the flag lets a later close ask again.
    if (close) end_process();
    // The page asks the person now, who may take as long as they like.
    KillTimer(hwnd_, kCloseTimer);
    close_asked_ = false;
}

// Someone who is looking sees the results; someone who is not hears of the end, and a click on the
// note brings the window forward.
void MainWindow::tell_batch_ended(const std::string& text) {
    if (GetForegroundWindow() == hwnd_ && !IsIconic(hwnd_)) return;
    // The click arrives on the notes' thread: it is handed to this one.
    platform::notify(std::string(contract::kBatchEndedTitle), text,
                     [window = hwnd_] { PostMessageW(window, kBringForward, 0, 0); });
}

void MainWindow::bring_forward() {
    // Restoring is for a minimised window only; on a maximised one SW_RESTORE would shrink it to
    // its normal size.
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    SetForegroundWindow(hwnd_);
}

// Sorts a screen point into a resize edge or the client area. The top and bottom strips are tested
// first and split into corners, so a point in both the top and left strips gives HTTOPLEFT.
LRESULT MainWindow::hit_test(POINT screen) const {
    RECT r;
    GetWindowRect(hwnd_, &r);
    const int b = border();
    if (!b) return HTCLIENT;
    // The rectangle's right and bottom lie one past the last pixel. With a border of 4 and a
    // window from 100 to 1100, x from 100 to 103 is the left edge and x from 1096 to 1099 the
    // right.
    const bool left = screen.x < r.left + b, right = screen.x >= r.right - b;
    const bool top = screen.y < r.top + b, bottom = screen.y >= r.bottom - b;
    if (top) return left ? HTTOPLEFT : right ? HTTOPRIGHT : HTTOP;
    if (bottom) return left ? HTBOTTOMLEFT : right ? HTBOTTOMRIGHT : HTBOTTOM;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
    // Drag regions are the page's: it asks for startDragging, which hands the move to the system.
    return HTCLIENT;
}

void MainWindow::fit_view() {
    // WM_SIZE can come before the controller exists; on_controller calls this again once it does.
    if (!controller_) return;
    RECT area;
    GetClientRect(hwnd_, &area);
    InflateRect(&area, -border(), -border());
    controller_->put_Bounds(area);
}

void MainWindow::report_size() {
    RECT area;
    GetClientRect(hwnd_, &area);
    // The page works in logical pixels: a client width of 1500 at 144 DPI is reported as 1000.
    // Sizes that round to the same pair as last time are not sent again.
    const int w = int((area.right - area.left) / scale() + 0.5), h = int((area.bottom - area.top) / scale() + 0.5);
    if (w == last_width_ && h == last_height_) return;
    last_width_ = w;
    last_height_ = h;
    app_.bridge().post_event("voxtrell://resize", {{"width", w}, {"height", h}});
}

void MainWindow::take_drop(HDROP drop) {
    ojson paths = ojson::array();
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        // The first call gives the length without the terminator, the second needs room for it.
        // The string's buffer has that extra place past its size, so path keeps exactly the name.
        std::wstring path(DragQueryFileW(drop, i, nullptr, 0), L'\0');
        DragQueryFileW(drop, i, path.data(), UINT(path.size() + 1));
        paths.push_back(narrow(path));
    }
    POINT at{};
    // The point must be read before DragFinish, which frees the drop's memory.
    DragQueryPoint(drop, &at);
    DragFinish(drop);
    const ojson position = {{"x", int(at.x / scale())}, {"y", int(at.y / scale())}};
    app_.bridge().post_event("voxtrell://drag-drop", {{"paths", paths}, {"position", position}});
}

bool MainWindow::create() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &MainWindow::procedure;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    wc.lpszClassName = kClass;
    // The class is registered once per process; a second registration under the same name fails,
    // and create() with it.
    if (!RegisterClassExW(&wc)) return false;
    // There is no window yet to ask for its DPI, so the system's is used for the first size.
    const double s = GetDpiForSystem() / 96.0;
    // WS_THICKFRAME and the caption style keep the system's snapping, shadow and minimise animation.
    hwnd_ = CreateWindowExW(WS_EX_ACCEPTFILES, kClass, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                            int(kWidth * s), int(kHeight * s), nullptr, nullptr, instance, this);
    if (!hwnd_) return false;
    // Extending the frame by one pixel at the top is enough for the compositor to keep drawing the
    // window's shadow.
    const MARGINS shadow = {0, 0, 1, 0};
    DwmExtendFrameIntoClientArea(hwnd_, &shadow);
    // Moves and sizes nothing; SWP_FRAMECHANGED makes the system send WM_NCCALCSIZE with wp set,
    // and only then does the native frame disappear.
    SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    // Attaching also posts a delivery, so events queued while the window was being made are not
    // left waiting.
    app_.bridge().attach(hwnd_, *this);
    app_.native_dialog().set_owner(hwnd_);
    app_.on_close_answer([this](bool close) { answer_close(close); });
    // The window lives as long as the process, so the message may reach it.
    app_.on_batch_ended([window = hwnd_](const BatchTally& tally) {
        auto text = std::make_unique<std::string>(tally_text(tally));
        // The message owns the text once it is posted. If posting fails, the unique_ptr still
        // holds it and frees it here.
        if (PostMessageW(window, kBatchEnded, 0, reinterpret_cast<LPARAM>(text.get()))) text.release();
    });
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    return true;
}

HRESULT MainWindow::start_view(const WebViewRuntime& runtime) {
    // The runtime's profile goes under the per-user data folder, never beside the executable.
    std::filesystem::path data = app_.data_dir().value_or(std::filesystem::temp_directory_path()) / L"WebView2";
    // Returns as soon as the request is accepted. The environment comes later through
    // on_environment, which needs the message loop running, so S_OK here does not yet mean that a
    // view exists.
    return with_callback<EnvironmentDone>(
        [this](HRESULT error, ICoreWebView2Environment* environment) { return on_environment(error, environment); },
        [&](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
            return create_webview_environment(runtime, data.wstring(), done);
        });
}

// Does not return, and its callers rely on that: they go on to use the pointers they have just
// tested. _Exit runs no destructors, so child processes are ended explicitly first.
void MainWindow::fail(const std::string& text) {
    tell_user(text);
    platform::kill_all_children();
    std::_Exit(1);
}

HRESULT MainWindow::on_environment(HRESULT error, ICoreWebView2Environment* environment) {
    if (FAILED(error) || !environment)
        fail("Voxtrell could not start the WebView2 Runtime: " + platform::win32::error_text(error));
    // The argument is the caller's reference, so share() adds one of our own to keep the object
    // past this callback.
    environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
    HRESULT hr =
        with_callback<ControllerDone>([this](HRESULT e, ICoreWebView2Controller* c) { return on_controller(e, c); },
                                      [&](ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
                                          return environment_->CreateCoreWebView2Controller(hwnd_, done);
                                      });
    if (FAILED(hr)) fail("Voxtrell could not start the WebView2 Runtime: " + platform::win32::error_text(hr));
    return S_OK;
}

HRESULT MainWindow::on_controller(HRESULT error, ICoreWebView2Controller* controller) {
    if (FAILED(error) || !controller)
        fail("Voxtrell could not start the WebView2 Runtime: " + platform::win32::error_text(error));
    controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
    controller_->get_CoreWebView2(view_.put());
    if (!view_) fail("Voxtrell could not start the WebView2 Runtime");
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
        // The page zooms by its own keys only (window.setZoom); it has no use for the rest.
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
    }
    // The bridge sends nothing to the page while it has no view, so it gets one before any message
    // can come in.
    app_.bridge().set_view(view_.get());
    // The registrations require a token, but no handler is ever removed, so one variable is
    // overwritten by each in turn.
    EventToken token{};
    with_callback<MessageHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            app_.bridge().receive(args);
            return S_OK;
        },
        [&](auto* h) { return view_->add_WebMessageReceived(h, &token); });
    with_callback<ResourceHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return on_resource(args); },
        [&](auto* h) { return view_->add_WebResourceRequested(h, &token); });
    // The page stays where it is: links and drops never navigate it away from its own origin.
    with_callback<NavigationHandler>(
        [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            // Covers every navigation, including the first one below, which passes because its
            // address is under the page's origin.
            if (!own_page(take(uri))) args->put_Cancel(TRUE);
            return S_OK;
        },
        [&](auto* h) { return view_->add_NavigationStarting(h, &token); });
    with_callback<NewWindowHandler>(
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Marked as handled without supplying a window, the request opens nothing.
            args->put_Handled(TRUE);
            return S_OK;
        },
        [&](auto* h) { return view_->add_NewWindowRequested(h, &token); });
    // The resource handler is called only for addresses that match a filter, so without this one
    // the page's requests would never reach on_resource.
    const std::wstring filter = widen(std::string(kPageOrigin) + "/*");
    view_->AddWebResourceRequestedFilter(filter.c_str(), kResourceContextAll);
    // The script is in place before the page starts loading: WebView2 queues the navigation behind it.
    with_callback<ScriptAdded>(
        [](HRESULT, LPCWSTR) { return S_OK; },
        [&](auto* h) { return view_->AddScriptToExecuteOnDocumentCreated(Bridge::script(false).c_str(), h); });
    // The sizes that came before the controller existed were skipped by fit_view, so the view gets
    // its bounds now.
    fit_view();
    controller_->put_IsVisible(TRUE);
    view_->Navigate(kPageUrl);
    controller_->MoveFocus(0);
    return S_OK;
}

// Answers one request of the page from the embedded files. The status decides body, type and
// reason together, so an unknown path gets status 404 with the nine bytes "Not Found" as
// text/plain.
HRESULT MainWindow::on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    PageResponse page = resolve_page_request(take(uri), kPageOrigin);
    static constexpr std::string_view kNotFound = "Not Found";
    const auto* bytes =
        page.status == 200 ? page.body.data() : reinterpret_cast<const unsigned char*>(kNotFound.data());
    const UINT size = UINT(page.status == 200 ? page.body.size() : kNotFound.size());
    // SHCreateMemStream copies the bytes and returns a stream with one reference, which goes
    // straight into the pointer's slot and is released with it.
    ComPtr<IStream> stream;
    *stream.put() = SHCreateMemStream(bytes, size);
    const std::wstring headers = L"Content-Type: " + widen(page.status == 200 ? page.mime : "text/plain") +
                                 L"\r\nContent-Length: " + std::to_wstring(size);
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment_->CreateWebResourceResponse(
            stream.get(), page.status, page.status == 200 ? L"OK" : L"Not Found", headers.c_str(), response.put())))
        args->put_Response(response.get());
    return S_OK;
}

}  // namespace

int run_main_window(GuiApp& app) {
    auto runtime = find_webview_runtime();
    if (!runtime) {
        tell_user(std::string(kRuntimeMissing) + ".\n\nGet it from " + kRuntimeAddress);
        return 1;
    }
    // The file dialogs and WebView2 need a single-threaded apartment on the UI thread, so this
    // comes before the window and the view.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    // Static, so that it lasts until the process ends: the window procedure and the view's
    // callbacks hold its address.
    static MainWindow window(app);
    if (!window.create()) {
        tell_user("Voxtrell could not create its window: " + platform::win32::last_error_text());
        return 1;
    }
    if (HRESULT hr = window.start_view(*runtime); FAILED(hr))
        window.fail("Voxtrell could not start the WebView2 Runtime: " + platform::win32::error_text(hr));
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, and the comparison stops the loop on
    // both. The view's callbacks and the posted messages are all run from here.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    end_process();
}

}  // namespace vx::shell
