/*
 * Starts a WebKitWebDriver process on a loopback port and drives one session through it with JSON
 * over HTTP. The constructor has to obtain the session id first, because the later calls build
 * their paths from it. They go through request(), which throws when the transfer fails but hands
 * back the driver's own error answers as JSON, so the callers look for "error" themselves.
 * wait_for() and click() repeat such calls until they succeed or the guard time is over.
 */
#include "webdriver.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vx::test {

namespace {

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before the driver binds the port, so another process can take it in between;
// the constructor's retries cover that.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// libcurl may deliver one response in several pieces, hence the append. Returning anything but the
// full byte count makes it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

// A null `body` sends an empty payload. A reply that is not JSON comes back as a discarded value
// instead of a parse exception: contains() is false on it, and looking up a key by name throws.
nlohmann::json WebDriver::request(const std::string& method, const std::string& path, const nlohmann::json& body) {
    CURL* curl = curl_easy_init();
    std::string url = base_ + path, text, payload = body.is_null() ? "" : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer here, so `payload` has to live until the transfer is over.
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // HTTP error statuses do not end up here: the driver reports a failed command in its JSON
    // body, which the caller needs to see.
    if (rc != CURLE_OK) throw std::runtime_error(std::string("WebDriver request failed: ") + curl_easy_strerror(rc));
    return nlohmann::json::parse(text, nullptr, false);
}

WebDriver::WebDriver(const std::filesystem::path& binary, const std::vector<std::string>& args) {
    // Another test's driver may take the free port first: ours then ends, and the one answering
    // on that port is not ours. Another port then.
    bool up = false;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
        int port = free_port();
        base_ = "http://127.0.0.1:" + std::to_string(port);
        driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port)});
        // A driver that has already ended stops the wait at once, so a lost port costs no full
        // guard time. That also counts as answered, which is why running() is asked again below.
        const bool answered = wait_until([&] {
            if (!driver_.running()) return true;
            try {
                return request("GET", "/status", nullptr).contains("value");
            } catch (const std::exception&) {
                return false;
            }
        });
        up = answered && driver_.running();
    }
    if (!up) throw std::runtime_error("WebKitWebDriver did not start");
    nlohmann::json caps = {{"capabilities",
                            {{"alwaysMatch",
                              {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", args}}}}}}}};
    // A refused session also has a "value", but without a sessionId; the exception then carries
    // the whole answer.
    auto answer = request("POST", "/session", caps);
    if (!answer["value"].contains("sessionId")) throw std::runtime_error("no session: " + answer.dump());
    session_ = answer["value"]["sessionId"];
}

// The session may already be gone, for instance after a test closed the window, and an exception
// leaving a destructor would end the test program.
WebDriver::~WebDriver() {
    try {
        request("DELETE", "/session/" + session_, nullptr);
    } catch (const std::exception&) {
    }
}

nlohmann::json WebDriver::execute(const std::string& script, const nlohmann::json& args) {
    auto answer = request("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
    auto& value = answer["value"];
    if (value.is_object() && value.contains("error")) throw std::runtime_error(value.dump());
    return value;
}

// Takes a value as the driver's error only if it has both "error" and "message", because await()
// returns {"error": reason} as an ordinary result.
nlohmann::json WebDriver::execute_async(const std::string& script, const nlohmann::json& args) {
    auto answer = request("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
    auto& value = answer["value"];
    if (value.is_object() && value.contains("error") && value.contains("message")) throw std::runtime_error(value.dump());
    return value;
}

// Evaluating `expression` inside then() turns a synchronous throw into a rejection too. An
// undefined result becomes null, since JSON would drop the member: Promise.resolve() gives
// {"ok":null}, not {}.
nlohmann::json WebDriver::await(const std::string& expression) {
    return execute_async("const done = arguments[arguments.length - 1];"
                         "Promise.resolve().then(() => " + expression + ")"
                         ".then((v) => done({ok: v === undefined ? null : v}), (e) => done({error: e}));");
}

// A script error counts as "not yet", since the page may still be loading. A mistyped expression
// therefore shows up as a timeout, not as an exception.
bool WebDriver::wait_for(const std::string& expression) {
    return wait_until([&] {
        try {
            return bool(execute("return !!(" + expression + ");").get<bool>());
        } catch (const std::exception&) {
            return false;
        }
    });
}

void WebDriver::click(const std::string& selector) {
    // WebKit's driver does not scroll an element into view inside a scrolling panel, and now and then
    // finds a laid-out element "not interactable" for a moment; a user scrolls to it and clicks again.
    std::string last;
    // Each try looks the element up afresh, so one that the page replaces or adds meanwhile is
    // still found. `last` keeps the latest refusal for the exception.
    bool clicked = wait_until([&] {
        execute("const e = document.querySelector(arguments[0]); if (e) e.scrollIntoView({block: 'center'}); return null;",
                {selector});
        auto found = request("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", selector}});
        auto& element = found["value"];
        if (!element.is_object() || element.contains("error")) {
            last = found.dump();
            return false;
        }
        // The one member of an element reference is named by the protocol; its value is the id.
        std::string id = element.begin().value();
        auto answer = request("POST", "/session/" + session_ + "/element/" + id + "/click", nlohmann::json::object());
        last = answer.dump();
        return !(answer["value"].is_object() && answer["value"].contains("error"));
    });
    if (!clicked) throw std::runtime_error(selector + ": " + last);
}

// The modifier encloses the key: kControl with "a" sends Control down, a down, a up, Control up.
// The driver remembers held keys between requests, so a missing keyUp would affect later presses.
void WebDriver::press(const std::string& key, const std::string& modifier) {
    nlohmann::json steps = nlohmann::json::array();
    if (!modifier.empty()) steps.push_back({{"type", "keyDown"}, {"value", modifier}});
    steps.push_back({{"type", "keyDown"}, {"value", key}});
    steps.push_back({{"type", "keyUp"}, {"value", key}});
    if (!modifier.empty()) steps.push_back({{"type", "keyUp"}, {"value", modifier}});
    nlohmann::json body = {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}}}};
    auto answer = request("POST", "/session/" + session_ + "/actions", body);
    if (answer["value"].is_object() && answer["value"].contains("error")) throw std::runtime_error(answer.dump());
}

}  // namespace vx::test
