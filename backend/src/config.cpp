#include "config.hpp"

namespace vx {

const ShellConfig& shipped_config() {
    static const ShellConfig config = [] {
        ShellConfig c;
        c.updater.endpoints = {"https://voxtrell-releases.s3.eu-central-1.amazonaws.com/updates/latest.json"};
        c.updater.pubkey = "";  // set with the release key
        return c;
    }();
    return config;
}

}  // namespace vx
