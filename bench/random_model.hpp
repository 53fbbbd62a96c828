#pragma once
// A whisper "base"-shaped ggml model with random weights, for benches that run the real engine
// where no published model may be fetched.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vx::bench {

namespace fs = std::filesystem;

inline std::uint16_t to_half(float f) {
    // Only small normal values and zero occur here.
    std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    std::uint32_t sign = (x >> 16) & 0x8000;
    int exponent = int((x >> 23) & 0xff) - 127 + 15;
    if (exponent <= 0) return std::uint16_t(sign);
    return std::uint16_t(sign | (std::uint32_t(exponent) << 10) | ((x >> 13) & 0x3ff));
}

// A whisper "base"-shaped ggml model (f16 weights) with random weights and a made-up vocabulary:
// the engine loads it and runs the same matrices as for the published model.
inline void write_random_base_model(const fs::path& path) {
    constexpr int n_vocab = 51865, audio_ctx = 1500, state = 512, heads = 8, layers = 6, text_ctx = 448, mels = 80;
    std::ofstream out(path, std::ios::binary);
    auto i32 = [&](std::int32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    i32(0x67676d6c);
    for (int v : {n_vocab, audio_ctx, state, heads, layers, text_ctx, state, heads, layers, mels, 1})
        i32(v);
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    i32(mels), i32(201);
    for (int i = 0; i < mels * 201; ++i) {
        float f = uniform(rng) * 0.02f;
        out.write(reinterpret_cast<const char*>(&f), 4);
    }
    const int text_tokens = 50257;  // the engine adds the special tokens itself
    i32(text_tokens);
    for (int i = 0; i < text_tokens; ++i) {
        // The printable ASCII characters (the engine looks up " "), then made-up words.
        std::string token = i < 95 ? std::string(1, char(32 + i)) : " w" + std::to_string(i);
        i32(std::int32_t(token.size()));
        out << token;
    }
    enum Fill { Random, Ones, Zeros };
    std::vector<float> f32;
    std::vector<std::uint16_t> f16;
    auto tensor = [&](const std::string& name, std::vector<std::int32_t> ne, bool half, Fill fill) {
        i32(std::int32_t(ne.size())), i32(std::int32_t(name.size())), i32(half ? 1 : 0);
        std::size_t n = 1;
        for (auto d : ne)
            i32(d), n *= std::size_t(d);
        out << name;
        const float scale = ne.size() > 1 ? 1.0f / std::sqrt(float(ne[0])) : 0.02f;
        auto value = [&] { return fill == Ones ? 1.0f : fill == Zeros ? 0.0f : (uniform(rng) * 2 - 1) * scale; };
        if (half) {
            f16.resize(n);
            for (auto& v : f16)
                v = to_half(value());
            out.write(reinterpret_cast<const char*>(f16.data()), std::streamsize(n * 2));
        } else {
            f32.resize(n);
            for (auto& v : f32)
                v = value();
            out.write(reinterpret_cast<const char*>(f32.data()), std::streamsize(n * 4));
        }
    };
    auto norm = [&](const std::string& name) {
        tensor(name + ".weight", {state}, false, Ones);
        tensor(name + ".bias", {state}, false, Zeros);
    };
    auto attention = [&](const std::string& name) {
        tensor(name + ".query.weight", {state, state}, true, Random);
        tensor(name + ".query.bias", {state}, false, Random);
        tensor(name + ".key.weight", {state, state}, true, Random);
        tensor(name + ".value.weight", {state, state}, true, Random);
        tensor(name + ".value.bias", {state}, false, Random);
        tensor(name + ".out.weight", {state, state}, true, Random);
        tensor(name + ".out.bias", {state}, false, Random);
    };
    auto block = [&](const std::string& name, bool cross) {
        norm(name + ".mlp_ln");
        tensor(name + ".mlp.0.weight", {state, 4 * state}, true, Random);
        tensor(name + ".mlp.0.bias", {4 * state}, false, Random);
        tensor(name + ".mlp.2.weight", {4 * state, state}, true, Random);
        tensor(name + ".mlp.2.bias", {state}, false, Random);
        norm(name + ".attn_ln");
        attention(name + ".attn");
        if (cross) {
            norm(name + ".cross_attn_ln");
            attention(name + ".cross_attn");
        }
    };
    tensor("encoder.positional_embedding", {state, audio_ctx}, false, Random);
    tensor("encoder.conv1.weight", {3, mels, state}, true, Random);
    tensor("encoder.conv1.bias", {1, state}, false, Random);
    tensor("encoder.conv2.weight", {3, state, state}, true, Random);
    tensor("encoder.conv2.bias", {1, state}, false, Random);
    norm("encoder.ln_post");
    for (int i = 0; i < layers; ++i)
        block("encoder.blocks." + std::to_string(i), false);
    tensor("decoder.positional_embedding", {state, text_ctx}, false, Random);
    tensor("decoder.token_embedding.weight", {state, n_vocab}, true, Random);
    norm("decoder.ln");
    for (int i = 0; i < layers; ++i)
        block("decoder.blocks." + std::to_string(i), true);
    if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace vx::bench
