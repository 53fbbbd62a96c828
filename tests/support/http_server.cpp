#include "support/http_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vx::test {

namespace {

bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

HttpServer::HttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("could not listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
        std::lock_guard l(m_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    ::close(listen_fd_);
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::route(const std::string& path, HttpRoute r) {
    std::lock_guard l(m_);
    routes_[path] = std::move(r);
}

std::size_t HttpServer::hits(const std::string& path) const {
    std::lock_guard l(m_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second.size();
}

std::vector<std::map<std::string, std::string>> HttpServer::requests(const std::string& path) const {
    std::lock_guard l(m_);
    auto it = requests_.find(path);
    return it == requests_.end() ? std::vector<std::map<std::string, std::string>>{} : it->second;
}

void HttpServer::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        std::lock_guard l(m_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    // Read the request head; a body, if any, is ignored.
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    std::map<std::string, std::string> request;
    std::size_t pos = in.find("\r\n");
    std::string line = in.substr(0, pos);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    std::string method = line.substr(0, sp1);
    std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    request[":method"] = method;
    request[":target"] = target;
    while (pos != std::string::npos) {
        std::size_t next = in.find("\r\n", pos + 2);
        std::string h = in.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        if (h.empty()) break;
        if (auto colon = h.find(':'); colon != std::string::npos)
            request[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
        pos = next;
    }
    const std::string path = target.substr(0, target.find('?'));

    std::optional<HttpRoute> found;
    {
        std::lock_guard l(m_);
        requests_[path].push_back(request);
        if (auto it = routes_.find(path); it != routes_.end()) found = it->second;
    }
    HttpRoute r;
    if (found) r = *found;
    else r.status = 404, r.body = "not found";

    std::ifstream file;
    std::uint64_t size = r.body.size();
    if (r.body_file) {
        file.open(*r.body_file, std::ios::binary);
        std::error_code ec;
        size = std::filesystem::file_size(*r.body_file, ec);
        if (ec || !file) size = 0;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    if (r.send_content_length) head += "Content-Length: " + std::to_string(r.declared_length.value_or(size)) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    bool ok = send_all(fd, head.data(), head.size());

    const std::uint64_t limit = std::min(size, r.drop_after.value_or(size));
    std::vector<char> chunk(std::max<std::size_t>(r.chunk_size, 1));
    std::uint64_t sent = 0;
    while (ok && method != "HEAD" && sent < limit && !stopping_) {
        if (sent > 0 && r.chunk_delay.count() > 0) std::this_thread::sleep_for(r.chunk_delay);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - sent));
        if (r.body_file) {
            file.read(chunk.data(), static_cast<std::streamsize>(n));
            n = static_cast<std::size_t>(file.gcount());
            if (n == 0) break;
            ok = send_all(fd, chunk.data(), n);
        } else {
            ok = send_all(fd, r.body.data() + sent, n);
        }
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes: drain until it closes its side.
    while (!stopping_ && ::recv(fd, buf, sizeof buf, 0) > 0) {}
    {
        std::lock_guard l(m_);
        std::erase(open_fds_, fd);
    }
    ::close(fd);
}

}  // namespace vx::test
