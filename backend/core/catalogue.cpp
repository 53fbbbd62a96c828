/*
 * Keeps the built-in table of models and turns JSON text into a table of the same type, so lookups
 * and address building work on either. Parsing is all or nothing: the first bad entry ends it with
 * an error, and no partial catalogue is returned. A catalogue file is read under a size limit
 * before its text reaches the parser.
 */
#include "catalogue.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace vx {

// Built on the first call and kept until the program ends, so references and pointers into it stay
// good. Rows without a kind or a source take the defaults of the type.
const Catalogue& published_models() {
    // The model repository's own table: name, size in MiB, SHA-1.
    static const Catalogue table = {
        {"tiny", 75, "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
        {"tiny.en", 75, "c78c86eb1a8faa21b369bcd33207cc90d64ae9df"},
        {"base", 142, "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
        {"base.en", 142, "137c40403d78fd54d454da0f9bd998f78703390c"},
        {"small", 466, "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
        {"small.en", 466, "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022"},
        // Marks where the speaker changes; published by the author of that fine-tuning.
        {"small.en-tdrz", 465, "b6c6e7e89af1a35c08e6de56b66ca6a02a2fdfa1", std::string(kKindSpeech),
         "https://huggingface.co/akashmjn/tinydiarize-whisper.cpp/resolve/main/"},
        {"medium", 1536, "fd9727b6e1217c2f614f9b698455c4ffd82463b4"},
        {"medium.en", 1536, "8c30f0e44ce9560643ebd10bbe50cd20eafd3723"},
        {"large-v2", 2970, "0f4c8e34f21cf1a914c59d8b3ce882345ad349d6"},
        {"large-v3", 2970, "ad82bf6a9043ceed055076d0fd39f5f186ff8062"},
        {"large-v3-q5_0", 1126, "e6e2ed78495d403bef4b7cff42ef4aaadcfea8de"},
        {"large-v3-turbo", 1536, "4af2b29d7ec73d781377bfd1758ca957a807e941"},
        {"large-v3-turbo-q5_0", 547, "e050f7970618a659205450ad97eb95a18d69c9ee"},
        // The voice detector (885,098 bytes), kept apart from the speech models.
        {"silero-v6.2.0", 1, "470e5d9d094ddba2f0a512cecc3732a252188abd", std::string(kKindVad),
         "https://huggingface.co/ggml-org/whisper-vad/resolve/main/"},
    };
    return table;
}

// The name becomes part of a file name, so path separators, spaces and non-ASCII bytes are
// refused, and so are two dots in a row: "base.en" passes, "a..b" and "a/b" do not.
bool is_valid_model_name(std::string_view name) {
    return !name.empty() && name.find("..") == std::string_view::npos &&
           std::ranges::all_of(name, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
           });
}

bool is_vad_model_file(std::string_view file) { return file.starts_with("ggml-silero-"); }

// A model's own source counts only while the base is the default one; any other base serves every
// file itself. The parts are joined without a separator, so the base must end in "/". `published`
// may be null, which leaves the base in force.
std::string model_url(std::string_view base_url, const PublishedModel* published, std::string_view file) {
    const bool own_home = base_url == kModelBaseUrl;
    const std::string_view base = own_home && published && !published->source.empty() ? published->source : base_url;
    return std::string(base) + std::string(file);
}

// The match is exact, case included. The pointer refers into `catalogue` and lasts only as long as
// that vector lives unchanged.
const PublishedModel* find_published(const Catalogue& catalogue, std::string_view name) {
    auto it = std::ranges::find(catalogue, name, &PublishedModel::name);
    return it == catalogue.end() ? nullptr : &*it;
}

std::expected<Catalogue, std::string> parse_catalogue(std::string_view json_text) {
    auto bad = [](const std::string& why) { return std::unexpected("The model catalogue is not valid: " + why); };
    // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
    auto doc = nlohmann::json::parse(json_text, nullptr, false);
    if (doc.is_discarded()) return bad("it is not JSON");
    if (!doc.is_array()) return bad("it is not a JSON array");
    Catalogue out;
    out.reserve(doc.size());
    std::unordered_set<std::string> seen;  // a catalogue may be large: no search of what came before
    for (const auto& e : doc) {
        // Every earlier entry was appended, so the size plus one is this entry's position counted
        // from 1: after two good entries, a bad one is reported as "entry 3".
        const std::string at = "entry " + std::to_string(out.size() + 1);
        if (!e.is_object()) return bad(at + " is not an object");
        // The key is looked for first because operator[] on a const object must not be given a
        // missing one.
        if (!e.contains("name") || !e["name"].is_string()) return bad(at + " has no \"name\" text");
        std::string name = e["name"].get<std::string>();
        if (!is_valid_model_name(name)) return bad(at + " has an invalid model name");
        if (!seen.insert(name).second) return bad("\"" + name + "\" is listed twice");
        // 75 and 0 pass; -1, 75.0 and "75" are refused.
        if (!e.contains("size_mb") || !e["size_mb"].is_number_unsigned())
            return bad(at + " has no whole, non-negative \"size_mb\"");
        if (!e.contains("sha1") || !e["sha1"].is_string()) return bad(at + " has no \"sha1\" text");
        std::string sha1 = e["sha1"].get<std::string>();
        // Lowered before the check, so digests in either case are accepted and stored in one form.
        std::ranges::transform(sha1, sha1.begin(), [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
        if (sha1.size() != 40 || !std::ranges::all_of(sha1, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return bad(at + " has a \"sha1\" that is not 40 hex digits");
        // Without a "kind" the name decides: "silero-v6.2.0" becomes "ggml-silero-v6.2.0" and
        // counts as a voice detector. An explicit "kind" overrides this.
        std::string kind(is_vad_model_file("ggml-" + name) ? kKindVad : kKindSpeech);
        if (auto k = e.find("kind"); k != e.end()) {
            if (!k->is_string() || (*k != kKindSpeech && *k != kKindVad))
                return bad(at + " has a \"kind\" that is neither \"speech\" nor \"vad\"");
            kind = k->get<std::string>();
        }
        // The name is moved away only here, after its last use. No source is read from the JSON,
        // so that field keeps its default.
        out.push_back({std::move(name), e["size_mb"].get<std::uint64_t>(), std::move(sha1), std::move(kind)});
    }
    return out;
}

std::expected<Catalogue, std::string> read_catalogue_file(const std::filesystem::path& file) {
    auto text = platform::read_regular_file(file, kMaxCatalogueBytes);
    if (!text) {
        const auto& why = text.error();
        const std::string name = platform::path_to_utf8(file);
        switch (why.kind) {
            case platform::ReadRefusal::Kind::not_regular:
                return std::unexpected("The model catalogue " + name + " is not a regular file");
            case platform::ReadRefusal::Kind::too_large:
                return std::unexpected("The model catalogue " + name + " is larger than " +
                                       std::to_string(kMaxCatalogueBytes >> 20) + " MiB");
            default:
                return std::unexpected("Cannot read the model catalogue " + name + ": " + why.text);
        }
    }
    return parse_catalogue(*text);
}

}  // namespace vx
