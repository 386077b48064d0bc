/*
 * Downloads the calibration document of one device over HTTP with libcurl. Fetch makes two
 * exchanges through PerformRequest: a POST of the GraphQL query, whose JSON answer is reduced to a
 * download address and a lastUpdated number, then a GET of that address. IsAllowedCalibrationUrl
 * is asked before each contact, so addresses from the service or a redirect meet the same rule as
 * the configured one. The first failure ends the fetch as a CalibrationError, and the document is
 * returned as raw text without being parsed.
 */
#include "calibration_client/calibration_fetcher.h"

#include "varnel_base/utilities.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#ifndef VARNEL_CALIBRATION_SERVICE_URL
#define VARNEL_CALIBRATION_SERVICE_URL ""
#endif

namespace Varnel::CalibrationClient {
namespace {

// Ten redirects are followed, so one exchange makes at most eleven requests; an eleventh redirect
// answer is an error.
constexpr long kMaxRedirects = 10;
constexpr std::chrono::milliseconds kConnectTimeout{10000};
// Budget of a whole exchange: PerformRequest turns it into one deadline shared by the hops, while
// the connect limit above applies to each hop anew.
constexpr std::chrono::milliseconds kTransferTimeout{30000};

constexpr const char* kMetaQuery = "query GetDeviceCalibration ($deviceId: String, $deviceType: Int, $version: String!) {\n"
                                   "  getDeviceCalibration(deviceId: $deviceId, deviceType: $deviceType, version: $version) {\n"
                                   "    deviceId\n"
                                   "    deviceType\n"
                                   "    downloadUrl\n"
                                   "    lastUpdated\n"
                                   "  }\n"
                                   "}";

struct CalibrationMeta {
    std::string downloadUrl;
    int64_t lastUpdated = 0;
};

CalibrationError RequestFailed(std::string message)
{
    return MakeCalibrationError(CalibrationErrorType::RequestFailed, std::move(message));
}

CalibrationError InvalidResponse(const char* message)
{
    return MakeCalibrationError(CalibrationErrorType::InvalidResponse, message);
}

// The response body, refused once it would grow beyond the limit.
struct ResponseSink {
    std::string body;
    bool tooLarge = false;
};

// Write callback that libcurl may call many times per transfer. The size is checked before the
// append, so the body never exceeds kMaxResponseBytes, and one of exactly that size still passes.
size_t AppendToString(char* data, size_t size, size_t count, void* target)
{
    auto* sink = static_cast<ResponseSink*>(target);
    const size_t bytes = size * count;
    if (sink->body.size() + bytes > HttpCalibrationFetcher::kMaxResponseBytes) {
        sink->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body.append(data, bytes);
    return bytes;
}

// One easy handle and its request headers, freed in this order.
struct CurlHandles {
    CurlHandles()
    {
        // curl_global_init must come before other libcurl use; call_once makes threads that build
        // their first handle together wait for it.
        static std::once_flag initialized;
        std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_ALL); });
        easy = curl_easy_init();
    }
    ~CurlHandles()
    {
        curl_slist_free_all(headers);
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
    }
    CurlHandles(const CurlHandles&) = delete;
    CurlHandles& operator=(const CurlHandles&) = delete;

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
};

// Gives the text before the first "://" in lower case, so that HTTPS and https compare equal;
// without that separator the result is empty.
std::optional<std::string> LowerScheme(const std::string& url)
{
    std::size_t colon = url.find("://");
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

// The host of an absolute URL, parsed by libcurl.
std::optional<std::string> UrlHost(const std::string& url)
{
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> host;
    char* hostText = nullptr;
    // The host is read only if the whole address parsed. libcurl allocates hostText, so it is
    // copied and then released with curl_free.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &hostText, 0) == CURLUE_OK) {
        host = hostText;
        curl_free(hostText);
    }
    curl_url_cleanup(handle);
    return host;
}

CalibrationError RefusedUrl(const std::string& url)
{
    return RequestFailed(
        fmt::format("Request to {} refused: only https, or http to a loopback address, is allowed", url));
}

// One HTTP exchange, following redirects by hand so that every hop's address
// is checked before it is contacted. A body makes it a POST; a 301, 302 or
// 303 turns it into a GET, 307 and 308 keep it.
Result<std::string, CalibrationError> PerformRequest(const std::string& url, std::optional<std::string> body)
{
    if (!IsAllowedCalibrationUrl(url)) {
        return RefusedUrl(url);
    }
    CurlHandles handles;
    if (handles.easy == nullptr) {
        return RequestFailed("Failed to initialize curl");
    }
    if (body) {
        handles.headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_slist* more = handles.headers == nullptr ? nullptr
                                                      : curl_slist_append(handles.headers, "Accept: application/json");
        // On failure curl_slist_append returns null and leaves the old list alone. With the result
        // kept in a second variable, handles.headers still owns the first entry and the destructor
        // frees it.
        if (more == nullptr) {
            return RequestFailed("Failed to allocate curl request headers");
        }
        handles.headers = more;
    }
    const auto deadline = std::chrono::steady_clock::now() + kTransferTimeout;
    std::string hopUrl = url;
    ResponseSink sink;
    CURL* easy = handles.easy;
    for (long redirects = 0;; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Needed for the timeout option below as well, because libcurl reads 0 as no limit. After
        // a first hop of 12 seconds, the next one gets about 18000 ms.
        if (left.count() <= 0) {
            return RequestFailed(fmt::format("Request to {} failed: {}", url, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
        }
        // Drops the body of the preceding redirect answer, so the result holds only the last hop's
        // body and the size limit counts per hop.
        sink.body.clear();
        curl_easy_setopt(easy, CURLOPT_URL, hopUrl.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, AppendToString);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        if (body) {
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles.headers);
            // libcurl keeps this pointer without copying the bytes, so body must stay unchanged
            // until the transfer ends.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        } else {
            // The handle keeps its options between hops. Once a redirect has dropped the body, the
            // JSON headers must come off and the method must go back from POST to GET.
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        CURLcode code = curl_easy_perform(easy);
        if (code != CURLE_OK) {
            return RequestFailed(fmt::format("Request to {} failed: {}", url, curl_easy_strerror(code)));
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        // A 3xx answer without a target, such as 304, is no redirect here and ends in the status
        // error below.
        if (status >= 300 && status < 400 && location != nullptr) {
            if (redirects >= kMaxRedirects) {
                return RequestFailed(
                    fmt::format("Request to {} failed: {}", url, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)));
            }
            // location points into memory owned by the easy handle, so the text is copied before
            // the handle is used again.
            hopUrl = location;
            if (!IsAllowedCalibrationUrl(hopUrl)) {
                return RefusedUrl(hopUrl);
            }
            if (status == 301 || status == 302 || status == 303) {
                body.reset();
            }
            continue;
        }
        if (status < 200 || status > 299) {
            return MakeCalibrationError(CalibrationErrorType::HttpStatus,
                                        fmt::format("Request to {} failed with HTTP status {}", url, status));
        }
        return std::move(sink.body);
    }
}

// Checks the type at each level before going deeper, because RapidJSON asserts when members are
// looked up in a value that is not an object. A null 'data' therefore ends as InvalidResponse.
Result<CalibrationMeta, CalibrationError> ParseCalibrationMetaResponse(const std::string& text)
{
    rapidjson::Document document;
    // The default grammar is strict: one root value, only white space after it.
    document.Parse(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return InvalidResponse("Failed to parse calibration meta response as JSON");
    }
    auto data = document.FindMember("data");
    if (data == document.MemberEnd() || !data->value.IsObject()) {
        return InvalidResponse("Calibration meta response is missing 'data'");
    }
    auto calibration = data->value.FindMember("getDeviceCalibration");
    if (calibration == data->value.MemberEnd() || !calibration->value.IsObject()) {
        return InvalidResponse("Calibration meta response is missing 'getDeviceCalibration'");
    }
    const auto& fields = calibration->value;
    auto url = fields.FindMember("downloadUrl");
    auto lastUpdated = fields.FindMember("lastUpdated");
    if (url == fields.MemberEnd() || !url->value.IsString() || lastUpdated == fields.MemberEnd() ||
        !lastUpdated->value.IsNumber()) {
        return InvalidResponse("Calibration meta response 'downloadUrl' or 'lastUpdated' is invalid");
    }
    CalibrationMeta meta;
    meta.downloadUrl = url->value.GetString();  // up to the first NUL
    // Fractions are cut towards zero: 1700.9 gives 1700 and -1.5 gives -1. The limits below are
    // 2^63 and its negative; casting a double outside the int64 range would be undefined, so they
    // are tested first.
    const double number = std::trunc(lastUpdated->value.GetDouble());
    // Beyond int64 the value saturates.
    meta.lastUpdated = number >= 9.2233720368547758e18 ? INT64_MAX
                       : number <= -9.2233720368547758e18 ? INT64_MIN
                                                           : static_cast<int64_t>(number);
    // A double holds every whole number exactly only up to 2^53, so 9007199254740993 would arrive
    // as 9007199254740992. Integers that fit are taken directly instead.
    if (lastUpdated->value.IsInt64()) {
        meta.lastUpdated = lastUpdated->value.GetInt64();
    }
    return meta;
}

} // namespace

CalibrationFetcher::~CalibrationFetcher() = default;

std::string HttpCalibrationFetcher::DefaultServiceUrl() { return VARNEL_CALIBRATION_SERVICE_URL; }

HttpCalibrationFetcher::HttpCalibrationFetcher(std::string serviceUrl)
    : mServiceUrl(std::move(serviceUrl))
{
}

// https passes whatever host it names; for http the host must parse and be a loopback one. A
// missing or different scheme is refused.
bool IsAllowedCalibrationUrl(const std::string& url)
{
    std::optional<std::string> scheme = LowerScheme(url);
    if (!scheme || (*scheme != "https" && *scheme != "http")) {
        return false;
    }
    if (*scheme == "https") {
        return true;
    }
    std::optional<std::string> host = UrlHost(url);
    return host && Utilities::IsLoopbackHost(*host);
}

// The id travels as a JSON string, as the query declares it, so a large 64-bit id keeps its digits
// even in readers that store numbers as doubles. Id 7 and type 5 become "7" and 5.
std::string BuildCalibrationMetaRequest(uint64_t deviceId, int32_t deviceType)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const std::string id = std::to_string(deviceId);
    writer.StartObject();
    writer.Key("query");
    writer.String(kMetaQuery);
    writer.Key("variables");
    writer.StartObject();
    writer.Key("deviceId");
    writer.String(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
    writer.Key("deviceType");
    writer.Int(deviceType);
    writer.Key("version");
    writer.String("2.0.0");
    writer.EndObject();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

Result<FetchedCalibration, CalibrationError> HttpCalibrationFetcher::Fetch(uint64_t deviceId, int32_t deviceType)
{
    if (mServiceUrl.empty()) {
        return RequestFailed("No calibration service is configured");
    }
    auto metaText = PerformRequest(mServiceUrl, BuildCalibrationMetaRequest(deviceId, deviceType));
    if (!metaText.HasValue()) {
        return metaText.Error();
    }
    auto meta = ParseCalibrationMetaResponse(metaText.Value());
    if (!meta.HasValue()) {
        return meta.Error();
    }
    std::string downloadUrl = meta.Value().downloadUrl;
    // PerformRequest refuses an address without a scheme, so one that does not start with http is
    // completed with https.
    if (!downloadUrl.starts_with("http")) {
        downloadUrl = "https://" + downloadUrl;
    }
    auto content = PerformRequest(downloadUrl, std::nullopt);
    if (!content.HasValue()) {
        return content.Error();
    }
    return FetchedCalibration{std::move(content).Value(), meta.Value().lastUpdated};
}

} // namespace Varnel::CalibrationClient
