#pragma once
// A minimal WebDriver client over loopback HTTP (libcurl), speaking to WebKitWebDriver.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "x_session.hpp"

namespace vx::test {

class WebDriver {
public:
    // Starts WebKitWebDriver and a session on `binary` started with `args`.
    WebDriver(const std::filesystem::path& binary, const std::vector<std::string>& args);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Runs a script in the page; its return value, or throws with the driver's message.
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // The script calls its last argument with the value (a Promise's outcome, an event, ...).
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Awaits `expression` (a Promise) in the page: {"ok":value} or {"error":reason}.
    nlohmann::json await(const std::string& expression);
    // Polls a page expression until it is truthy; false when the guard time passed.
    bool wait_for(const std::string& expression);
    // Clicks the first element matching the CSS `selector` with the driver's own pointer, as a user would.
    void click(const std::string& selector);
    // Presses and releases `key` (a character or a WebDriver key code such as kTab) on the keyboard,
    // holding `modifier` (e.g. kControl) down meanwhile when one is given.
    void press(const std::string& key, const std::string& modifier = "");

    static constexpr const char* kTab = "\uE004";
    static constexpr const char* kEnter = "\uE007";
    static constexpr const char* kSpace = "\uE00D";
    static constexpr const char* kControl = "\uE009";

    nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body);
    const std::string& session() const { return session_; }

private:
    std::string base_;
    std::string session_;
    Child driver_;
};

}  // namespace vx::test
