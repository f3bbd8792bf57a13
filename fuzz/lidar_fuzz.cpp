// Feeds arbitrary payloads to the motor status and LiDAR query reply decoders,
// the texts built from them, and the motor auto test's verdict on every step.

#include "lidar/lidar_codec.h"
#include "link/tcp_command.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65535)
        return 0;  // a payload never exceeds the frame's 16-bit length field
    // Not copied: ASan sees any read past the fuzzer's own buffer.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));

    const std::optional<MotorStatus> st = parse_motor_status(bytes);
    if (bool(st) != (size >= size_t(MOTOR_STATUS_SIZE)))
        __builtin_trap();
    if (st) {
        (void)motor_status_label_text(*st);
        (void)motor_status_label_style(*st);
        (void)motor_status_log_line(*st);
        (void)motor_status_block(*st);
    }
    for (int cmd : {int(TcpCommand::LIDAR_GET_DEVICE_INFO), int(TcpCommand::LIDAR_GET_SAMPLERATE),
                    int(TcpCommand::LIDAR_GET_ACC_BOARD_FLAG)}) {
        if (lidar_response_text(cmd, bytes).isEmpty() != (size == 0))
            __builtin_trap();
    }
    for (int step = 1; step <= MOTOR_TEST_STEPS; ++step) {
        for (int cmd : {motor_test_command(step), int(TcpCommand::NACK), int(TcpCommand::ERROR)}) {
            MotorTestReply reply;
            reply.cmd = cmd;
            reply.payload = bytes;
            const MotorTestVerdict v = motor_test_verdict(step, reply);
            // The device's error replies never pass a step.
            if (v.lines.isEmpty() || (cmd != motor_test_command(step) && v.passed))
                __builtin_trap();
        }
    }
    return 0;
}
