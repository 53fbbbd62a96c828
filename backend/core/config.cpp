#include "config.hpp"

namespace vx {

const ShellConfig& shipped_config() {
    static const ShellConfig config = [] {
        ShellConfig c;
        c.updater.endpoints = {"https://voxtrell-releases.storage.googleapis.com/updates/latest.json"};
        // Base64 of the release key's minisign public key file; the secret half never enters the repository.
        c.updater.pubkey =
            "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDVBODA0NjExODAzNDA3QgpSV1I3UUFNWVlRU29SVHFvbkJGRThERXRY"
            "cEZoTVBZN2ZkbTNoQmVsQlFiQ0sxZ21jSktzR2FkMQo=";
        return c;
    }();
    return config;
}

}  // namespace vx
