/*
 * Gives the library's version text and a fixed name for each error code.
 */
#include "lidar/lidar.h"

#include "lidar_version.h"

namespace lidar {

const char* version() noexcept
{
    return LIDAR_VERSION;
}

const char* error_code_name(ErrorCode code) noexcept
{
    switch (code) {
    case ErrorCode::unreachable: return "unreachable";
    case ErrorCode::timeout: return "timeout";
    case ErrorCode::nack: return "nack";
    case ErrorCode::verify_failed: return "verify_failed";
    case ErrorCode::check_failed: return "check_failed";
    case ErrorCode::file_error: return "file_error";
    case ErrorCode::invalid_argument: return "invalid_argument";
    }
    // Reached only by a value that is none of the codes above, such as a cast integer.
    return "unknown";
}

}  // namespace lidar
