#pragma once
/// \file
/// Errors of liblidar: every failing call throws lidar::Error, whose code says
/// what kind of failure it was and whose what() is the tool's own message
/// (the text lidarctl prints for the same failure).

#include <stdexcept>
#include <string>

namespace lidar {

enum class ErrorCode {
    unreachable,       ///< the board could not be reached, or the link was lost
    timeout,           ///< the board did not answer within the time limit
    nack,              ///< the board refused the command (NACK or ERROR reply)
    verify_failed,     ///< the board holds something else than was written or uploaded
    check_failed,      ///< the board answered, and the answer failed a check
    file_error,        ///< a file could not be read or written, or is unfit for the job
    invalid_argument,  ///< a value given to the call is out of range or malformed
};

/// The code as a word: "unreachable", "timeout", "nack", "verify_failed",
/// "check_failed", "file_error", "invalid_argument".
const char* error_code_name(ErrorCode code) noexcept;

class Error : public std::runtime_error {
public:
    Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ErrorCode code() const noexcept { return code_; }
    const char* code_name() const noexcept { return error_code_name(code_); }

private:
    ErrorCode code_;
};

}  // namespace lidar
