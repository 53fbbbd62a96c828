#include "shell/win32/bridge.hpp"

#include <cwchar>

#include "platform/win32_text.hpp"

namespace vx::shell {

namespace {

using platform::win32::narrow;
using platform::win32::widen;

// The channel bridge.js speaks through: postMessage(text) answers with a Promise of the reply text.
constexpr std::string_view kChannel = R"((() => {
  const view = window.chrome.webview;
  const waiting = new Map();
  let last = 0;
  view.addEventListener("message", (e) => {
    const batch = e.data || {};
    if (Array.isArray(batch.events) && window.__voxtrellDeliver) window.__voxtrellDeliver(batch.events);
    for (const [id, text] of Array.isArray(batch.replies) ? batch.replies : []) {
      const settle = waiting.get(id);
      waiting.delete(id);
      if (settle) settle(text);
    }
  });
  return {
    postMessage: (text) => new Promise((resolve) => {
      const id = ++last;
      waiting.set(id, resolve);
      view.postMessage(id + " " + text);
    }),
  };
})())";

std::string take(LPWSTR text) {
    if (!text) return {};
    std::string out = narrow(text);
    CoTaskMemFree(text);
    return out;
}

struct IdReply final : BridgeCore::Reply {
    explicit IdReply(unsigned long long n) : id(n) {}
    unsigned long long id;
};

}  // namespace

std::wstring Bridge::script(bool automation) { return widen(page_script(automation, kChannel)); }

void Bridge::receive(webview2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr, text = nullptr;
    args->get_Source(&source);
    std::string from = take(source);
    if (FAILED(args->TryGetWebMessageAsString(&text))) return;  // not the transport's: nobody waits for it
    std::string message = take(text);
    // "<id> <request>"; without an id there is no promise to settle.
    std::size_t space = message.find(' ');
    if (space == 0 || space == std::string::npos || space > 15 || message.find_first_not_of("0123456789") != space)
        return;
    unsigned long long id = std::stoull(message.substr(0, space));
    message_from_own_page_ = from.starts_with(std::string(kPageOrigin) + "/");
    handle(message.substr(space + 1), std::make_unique<IdReply>(id));
}

void Bridge::schedule_delivery() {
    if (window_) PostMessageW(window_, kDeliverMessage, 0, 0);
}

void Bridge::deliver(const std::string& events, std::vector<Outgoing>& replies) {
    if (!view_) return;
    std::string batch = "{\"events\":" + (events.empty() ? std::string("[]") : events) + ",\"replies\":[";
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (i) batch += ",";
        // The envelope is JSON text; it travels as a JSON string, as the WebKit channel returns it.
        batch += "[" + std::to_string(static_cast<IdReply&>(*replies[i].reply).id) + "," +
                 ojson(replies[i].text).dump() + "]";
    }
    batch += "]}";
    view_->PostWebMessageAsJson(widen(batch).c_str());
}

}  // namespace vx::shell
