// The media server over real loopback sockets: byte ranges as a media element asks for them, the
// token and paths it refuses, HEAD, and the limits that keep a stalled or greedy client from
// holding it.
#include <array>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "transcript/history.hpp"
#include "transcript/media.hpp"

namespace vx {
namespace {

using namespace std::chrono_literals;

struct Answer {
    int status = 0;
    std::string head;  // the status line and headers
    std::string body;
    std::string header(const std::string& name) const {
        // The search wants the line break before the name, so it matches a whole header name in
        // the exact letter case given, and an absent header gives an empty string. The 4 skips
        // that break and the colon with its space: for Content-Length, 14 characters long, the
        // value begins 18 characters after the match.
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        const auto from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

platform::UniqueFd connect_to(std::uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval limit{10, 0};  // a server that never answers fails the test instead of hanging it
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Everything the server sends until it closes.
std::string read_to_end(const platform::UniqueFd& fd) {
    std::string all;
    std::array<char, 65536> buf{};
    for (;;) {
        auto n = fd.read_some(buf);
        if (!n || *n == 0) return all;
        all.append(buf.data(), *n);
    }
}

Answer parse(const std::string& raw) {
    Answer a;
    const auto end = raw.find("\r\n\r\n");
    // The shortest start with a code is HTTP/1.1 200, 12 characters with the code at 9 to 11.
    // Anything less, or a head without its blank line, keeps status 0, which equals no HTTP
    // status.
    if (end == std::string::npos || raw.size() < 12) return a;
    // Keeps the line break of the last header, since header() looks for it to find where a value
    // ends.
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    a.status = std::stoi(raw.substr(9, 3));
    return a;
}

Answer round_trip(std::uint16_t port, const std::string& request) {
    auto fd = connect_to(port);
    EXPECT_TRUE(fd.write_all(request));
    return parse(read_to_end(fd));
}

class MediaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        content.resize(1000);
        // Byte i is the letter i % 26, so a body cut from the wrong offset shows: offset 500
        // starts with g, offset 501 with h.
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = char('a' + i % 26);
        add("talk", tmp.write("rec/talk.mp3", content));
        start({});
    }
    void start(platform::ServerLimits limits) {
        // The old server is ended before the new one starts. Address, port and token are then read
        // afresh, so a test that calls this must not use values it took from them before.
        server.reset();
        auto s = media::MediaServer::start(tmp / "history", limits);
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        url = server->url_for_history("talk");
        // http://127.0.0.1:PORT/TOKEN/history/talk
        const auto port_at = url.find(':', 5) + 1, path_at = url.find('/', port_at);
        port = std::uint16_t(std::stoi(url.substr(port_at, path_at - port_at)));
        path = url.substr(path_at);
        token = path.substr(1, path.find('/', 1) - 1);
    }
    void add(const std::string& id, const fs::path& input) {
        transcript::HistoryEntry e;
        e.id = id;
        e.input = input.string();
        e.date = "2026-12-15T08:00:00Z";
        ASSERT_TRUE(transcript::write_entry(tmp / "history", e));
    }
    Answer get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
        return round_trip(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    }

    // Members go in reverse order of declaration, so the server is destroyed before the directory
    // object it reads from.
    test::TempDir tmp;
    std::string content;
    std::unique_ptr<media::MediaServer> server;
    std::string url, path, token;
    std::uint16_t port = 0;
};

TEST_F(MediaServerTest, TheAddressIsLoopbackWithALongToken) {
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_GE(token.size(), 32u) << "at least 128 bits";
    auto again = media::MediaServer::start(tmp / "history");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->url_for_history("talk").find(token), std::string::npos) << "each server draws its own";
}

TEST_F(MediaServerTest, AnswersRanges) {
    struct Case {
        const char* range;
        int status;
        std::string content_range;
        std::size_t first, length;
    };
    const std::vector<Case> cases = {
        {"", 200, "", 0, 1000},
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=500-", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 1000},
    };
    for (const auto& c : cases) {
        const std::string extra = *c.range ? std::string("Range: ") + c.range + "\r\n" : "";
        // The query must play no part in finding the entry. For bytes=990-5000 the end is cut to
        // 999, so 10 bytes follow from 990; a list of ranges gets the whole file with 200.
        Answer a = get(path + "?t=1", extra);
        EXPECT_EQ(a.status, c.status) << c.range;
        EXPECT_EQ(a.header("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(a.header("Content-Length"), std::to_string(c.length)) << c.range;
        EXPECT_EQ(a.body, content.substr(c.first, c.length)) << c.range;
        if (c.status != 416) {
            EXPECT_EQ(a.header("Content-Type"), "audio/mpeg") << c.range;
            EXPECT_EQ(a.header("Accept-Ranges"), "bytes") << c.range;
        }
    }
}

TEST_F(MediaServerTest, HeadSendsTheHeadersAlone) {
    // Content-Length still tells what a GET would carry, 19 - 10 + 1 = 10 bytes, though no body
    // follows.
    Answer a = get(path, "Range: bytes=10-19\r\n", "HEAD");
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.header("Content-Length"), "10");
    EXPECT_EQ(a.header("Content-Range"), "bytes 10-19/1000");
    EXPECT_EQ(a.body, "");
}

TEST_F(MediaServerTest, RefusesAnythingElse) {
    fs::create_directories(tmp / "rec/folder.mp4");
    // The server is already running, so it has to see an entry written after its start. The folder
    // exists and bears a media extension, which makes the answer 403 rather than 404.
    add("folder", tmp / "rec/folder.mp4");
    std::string wrong = token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::string secret = tmp.write("secret.mp3", "keep out").string();
    struct Case {
        std::string method, target;
        int status;
    };
    // Besides the altered token, one is cut to 16 characters and one has a letter too many: a
    // compare that stops at the shorter text would accept them. Wrong tokens and unknown ids get
    // the same 404.
    const std::vector<Case> cases = {
        {"GET", "/" + wrong + "/history/talk", 404},
        {"GET", "/" + token.substr(0, 16) + "/history/talk", 404},
        {"GET", "/" + token + "x/history/talk", 404},
        {"GET", "/history/talk", 404},
        {"GET", "/", 404},
        {"GET", "/" + token + "/history/nobody", 404},
        {"GET", "/" + token + "/history/", 404},
        {"GET", "/" + token + "/history/..%2F..%2Fsecret.mp3", 404},
        {"GET", "/" + token + "/history/../../secret.mp3", 404},
        {"GET", "/" + token + "/file" + secret, 404},
        {"GET", "/" + token + "/history/talk/x", 404},
        {"GET", "/" + token + "/history/folder", 403},
        {"POST", path, 405},
        {"PUT", path, 405},
        {"GET", "talk", 400},
    };
    for (const auto& c : cases) {
        Answer a = get(c.target, "", c.method);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(a.body, "") << c.target;
    }
    EXPECT_EQ(round_trip(port, "not http at all\r\n\r\n").status, 400);
    EXPECT_EQ(round_trip(port, "GET " + path + " HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n").status, 431);
}

TEST_F(MediaServerTest, AStalledClientIsLetGoAndTheCapHolds) {
    start({.idle = 300ms, .connections = 1});
    // One connection that sends nothing holds the only place until its time runs out.
    auto silent = connect_to(port);
    // Long enough for the server to take the silent connection, short enough that its 300 ms are
    // not over when the next one asks.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(get(path).status, 503);
    EXPECT_EQ(read_to_end(silent), "") << "closed without an answer";
    Answer a;
    // The place may come free a moment after the close is seen, so this retries with up to 2.5 s
    // of pauses.
    for (int i = 0; i < 50 && a.status != 200; ++i) {
        a = get(path);
        if (a.status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, content);
}

TEST_F(MediaServerTest, AClientThatStopsReadingIsLetGo) {
    // Far more than socket buffers hold, so the server's sending has to block once the client
    // stops reading.
    add("big", tmp.write_sized("rec/big.wav", 64u << 20));
    start({.idle = 300ms, .connections = 1});
    auto greedy = connect_to(port);
    // Built after start(), which changed the token: the last segment of the new path, talk, is
    // replaced.
    const std::string big = path.substr(0, path.rfind('/') + 1) + "big";
    ASSERT_TRUE(greedy.write_all("GET " + big + " HTTP/1.1\r\n\r\n"));
    // Reads nothing while the server fills the socket's buffers, then finds the place free again.
    Answer a;
    for (int i = 0; i < 100 && a.status != 200; ++i) {
        std::this_thread::sleep_for(50ms);
        a = get(path);
    }
    EXPECT_EQ(a.status, 200);
    // The count includes the head, so staying under 64 MiB proves that the body was cut short.
    EXPECT_LT(read_to_end(greedy).size(), std::size_t(64u << 20)) << "the rest was never sent";
}

TEST_F(MediaServerTest, StoppingEndsOpenConnections) {
    start({.idle = 60s, .connections = 4});
    auto waiting = connect_to(port);
    std::this_thread::sleep_for(50ms);
    server.reset();  // would wait out the minute if the connection kept its thread
    EXPECT_EQ(read_to_end(waiting), "");
    // connect_to expects success, so the refused attempt is made by hand. port still names the
    // server just ended.
    platform::UniqueFd refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_NE(::connect(refused.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "nothing listens";
}

}  // namespace
}  // namespace vx
