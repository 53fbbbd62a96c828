#pragma once
#include <string>
#include <vector>

#include "version.hpp"

namespace vx {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a minisign public key file
};

// Fixed at build time; nothing here changes at run time.
struct ShellConfig {
    std::string product_name = "Voxtrell";
    std::string version = kVersion;
    std::string identifier = "com.voxtrell.desktop";
    std::string description = "Local, offline transcription";
    UpdaterSettings updater;
};

const ShellConfig& shipped_config();

// Where models are fetched from: base URL + "ggml-<name>.bin".
inline constexpr const char* kModelBaseUrl = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

}  // namespace vx
