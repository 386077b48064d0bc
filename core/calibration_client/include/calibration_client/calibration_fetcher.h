#pragma once

// Downloads a device's calibration document: a GraphQL query to the
// calibration service names the file and its "lastUpdated" number, a plain GET
// then fetches the file. Nothing is logged; callers log the errors.

#include "calibration_client/calibration_error.h"

#include "varnel_base/result.h"

#include <cstdint>
#include <string>

namespace Varnel::CalibrationClient {

class CalibrationFetcher {
public:
    virtual ~CalibrationFetcher();

    // Blocks for both requests. `deviceType` is the DeviceType number.
    [[nodiscard]] virtual Result<FetchedCalibration, CalibrationError> Fetch(uint64_t deviceId,
                                                                           int32_t deviceType) = 0;
};

// Every call may run on its own thread; the fetcher holds no mutable state.
//
// Addresses: the service URL, the download URL and every redirect hop must be
// https, or http to a loopback address (127.0.0.0/8, [::1], localhost);
// anything else fails with RequestFailed before it is contacted. At most 10
// redirects are followed; a transfer takes at most 30 s (10 s to connect), all
// hops together; a body larger than kMaxResponseBytes after content decoding
// ends the transfer with RequestFailed.
class HttpCalibrationFetcher : public CalibrationFetcher {
public:
    static constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;

    // The service URL configured for the build (empty unless the build sets
    // VARNEL_CALIBRATION_SERVICE_URL).
    [[nodiscard]] static std::string DefaultServiceUrl();

    // An empty `serviceUrl` makes every Fetch fail at once with RequestFailed.
    explicit HttpCalibrationFetcher(std::string serviceUrl = DefaultServiceUrl());

    [[nodiscard]] Result<FetchedCalibration, CalibrationError> Fetch(uint64_t deviceId,
                                                                   int32_t deviceType) override;

private:
    const std::string mServiceUrl;
};

// The metadata query's JSON body.
[[nodiscard]] std::string BuildCalibrationMetaRequest(uint64_t deviceId, int32_t deviceType);

// True for https URLs and for http URLs whose host is a loopback address.
[[nodiscard]] bool IsAllowedCalibrationUrl(const std::string& url);

} // namespace Varnel::CalibrationClient
