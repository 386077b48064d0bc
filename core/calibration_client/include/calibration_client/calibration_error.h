#pragma once

// The error record of the calibration client (fetch, file parser, cache) and
// the result of a download. The kind numbers are shared with the callers.

#include <cstdint>
#include <string>

namespace Varnel::CalibrationClient {

enum class CalibrationErrorType : int32_t {
    RequestFailed = 0,    // no HTTP answer (or a refused address, an oversized body)
    HttpStatus = 1,       // an answer with a status outside 200 to 299
    InvalidResponse = 2,  // the metadata answer is not the expected JSON
    InvalidFile = 3,      // the calibration document is malformed
    WrongDevice = 4,      // the document belongs to another device id or type
    Storage = 5,          // a cache file or the cache folder cannot be read or written
};

struct CalibrationError {
    int32_t type = 0;  // a CalibrationErrorType number
    std::string message;
};

[[nodiscard]] CalibrationError MakeCalibrationError(CalibrationErrorType type, std::string message);

// A downloaded calibration document, byte for byte, and the metadata's
// "lastUpdated" number that names its cache file.
struct FetchedCalibration {
    std::string content;
    int64_t lastUpdated = 0;
};

} // namespace Varnel::CalibrationClient
