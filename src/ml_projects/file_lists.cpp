/*
 * Answers lookups against the file-list server, whose base address comes from the service
 * configuration. Category lists and the annotation list are JSON objects fetched with a
 * three-second timeout, and their string entries are looked up by key. Example keys are built from
 * package and algorithm names reduced by normalize_name. get_example_path reports every failure
 * and answers nothing, while get_annotation_script_url throws. The disk-space helpers refuse a
 * download that would not leave a tenth of its size spare.
 */
#include "ml_projects/file_lists.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <boost/json.hpp>
#include <chrono>

#include "common/diagnostics.hpp"

namespace rigd::ml_projects {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Both list fetches share this timeout.
constexpr std::chrono::seconds kListTimeout{3};

// Categories 1 to 4 each have their own list. Any other number has none, and get_example_path
// answers nothing for it.
std::optional<std::string> list_path(int category) {
    switch (category) {
        case 1: return "/FileList/Swhttp/HALDEN/classification/classification.json";
        case 2: return "/FileList/Swhttp/HALDEN/detection/detection.json";
        case 3: return "/FileList/Swhttp/HALDEN/segmentation/segmentation.json";
        case 4: return "/FileList/Swhttp/HALDEN/OCR/OCR.json";
        default: return std::nullopt;
    }
}
constexpr const char* kAnnotationListPath = "/FileList/Swhttp/HALDEN/Annotation/Annotation.json";

// Answers nothing when the body is not a JSON object, the key is missing, or its value is not a
// string.
std::optional<std::string> text_entry(const bj::value& list, const std::string& key) {
    const bj::object* object = list.if_object();
    if (object == nullptr) return std::nullopt;
    const bj::value* entry = object->if_contains(key);
    if (entry == nullptr || !entry->is_string()) return std::nullopt;
    return std::string(entry->as_string());
}

}  // namespace

// Decodes the text as UTF-8, keeps only the code points that are letters, digits or '_', and
// lowercases the result. For example, "My-Model v2" keeps M,y,M,o,d,e,l,v,2 and gives "mymodelv2".
// U16_LENGTH steps over both halves of a surrogate pair, so a character beyond the basic plane is
// tested whole.
std::string normalize_name(std::string_view text) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString kept;
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        if (u_isalnum(c) || c == '_') kept.append(c);
        i += U16_LENGTH(c);
    }
    kept.toLower();
    std::string out;
    kept.toUTF8String(out);
    return out;
}

// For example, package "Py-Torch" with algorithm "ResNet 50" gives "pytorch/resnet50".
std::string example_key(std::string_view package, std::string_view algorithm) {
    return normalize_name(package) + "/" + normalize_name(algorithm);
}

FileLists FileLists::from_settings(const Settings& settings) {
    FileLists lists;
    lists.server = settings.load_service_config().get_or("ml_projects", "file_list_server", "");
    while (!lists.server.empty() && lists.server.back() == '/') lists.server.pop_back();
    lists.client = HttpsClient::from_settings(settings);
    return lists;
}

std::optional<std::string> FileLists::get_example_path(int category, std::string_view package,
                                                       std::string_view algorithm) const {
    const std::string key = example_key(package, algorithm);
    const std::optional<std::string> path = list_path(category);
    if (!path) {
        diag::print("No file list for problem category " + std::to_string(category));
        return std::nullopt;
    }
    try {
        // A failed request and a body that does not parse both land in the catch and answer
        // nothing, just as a non-200 status does.
        const HttpsClient::Answer answer = client.get(server + *path, kListTimeout);
        if (answer.status != 200) {
            diag::print("Fetching the example list failed: status " + std::to_string(answer.status));
            return std::nullopt;
        }
        return text_entry(bj::parse(answer.body), key);
    } catch (const std::exception& error) {
        diag::print(std::string("Fetching the example list failed: ") + error.what());
        return std::nullopt;
    }
}

std::string FileLists::get_annotation_script_url(const std::string& script_key) const {
    try {
        // Every failure, including the two thrown inside this try, is rethrown with the prefix
        // below. A missing key therefore reads "Error retrieving annotation script URL: Key
        // 'Annotation/<key>' not found in Annotation.json".
        const HttpsClient::Answer answer = client.get(server + kAnnotationListPath, kListTimeout);
        if (answer.status != 200) {
            throw std::runtime_error("Failed to fetch annotation script list: status " + std::to_string(answer.status));
        }
        const std::string key = "Annotation/" + script_key;
        if (auto url = text_entry(bj::parse(answer.body), key)) return *url;
        throw std::runtime_error("Key '" + key + "' not found in Annotation.json");
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Error retrieving annotation script URL: ") + error.what());
    }
}

// With 1100 MiB available for 1000 MiB, 11000 ≥ 11000 and the download passes. With 1000 MiB
// available, 10000 < 11000 and it is refused with 507. The products are taken in long double so
// that 11 × size cannot wrap a 64-bit integer.
std::optional<DiskSpaceRefusal> disk_space_refusal(std::uint64_t available, std::uint64_t size) {
    // available < 1.1 * size, in whole numbers: 10 * available < 11 * size.
    if (static_cast<long double>(available) * 10 >= static_cast<long double>(size) * 11) return std::nullopt;
    constexpr std::uint64_t kMiB = 1048576;
    // Both figures are truncated to whole MiB, so 1.9 MiB shows as "1 MB".
    return DiskSpaceRefusal(507, "Insufficient disk space. Available: " + std::to_string(available / kMiB) +
                                     " MB, Required: " + std::to_string(size / kMiB) + " MB");
}

void check_disk_space_for_url(const HttpsClient& client, const fs::path& folder, const std::string& url) {
    const std::optional<std::uint64_t> size = client.content_length(url);
    // A server that gives no content length is refused with 400 before the disk is looked at.
    if (!size) throw DiskSpaceRefusal(400, "Unable to retrieve remote file size");
    // This overload of std::filesystem::space throws when the folder cannot be examined, for
    // example when it does not exist.
    const std::uint64_t available = fs::space(folder).available;
    if (auto refusal = disk_space_refusal(available, *size)) throw *refusal;
}

}  // namespace rigd::ml_projects
