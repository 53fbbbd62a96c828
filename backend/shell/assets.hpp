#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace vx::assets {

struct Asset {
    const char* path;  // absolute within the page origin, e.g. "/index.html"
    const unsigned char* data;
    std::size_t size;
};

std::span<const Asset> all();

inline const Asset* find(std::string_view path) {
    for (const auto& a : all())
        if (path == a.path) return &a;
    return nullptr;
}

}  // namespace vx::assets
