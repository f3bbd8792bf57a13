#!/usr/bin/env bash
# The dissector against a capture of hand-built frames (capture_writer.cpp):
# command names, CRC status, reply payloads, reassembly across segments, junk
# before a frame, bootloader frames, both scan formats and discovery.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
: "${LIDAR_CAPTURE_WRITER:?}"

ws_check_shadow
cap="$ws_tmp/frames.pcap"
"$LIDAR_CAPTURE_WRITER" "$cap"

ws_table "$cap" \
  lidar.cmd.name lidar.crc lidar.crc.status lidar.from_device lidar.result lidar.error_code lidar.error_desc \
  lidar.junk lidar.ver.major lidar.ver.build_date lidar.net.local_ip lidar.net.mac lidar.net.tcp_port \
  lidar.net.remote_udp_port lidar.motor.state lidar.motor.duty lidar.motor.target lidar.motor.actual \
  lidar.motor.speed_request lidar.product.name lidar.product.internal_code lidar.product.part_number \
  lidar.product.hardware_rev lidar.ota.error_name lidar.ota.status lidar.ota.progress \
  lidar_boot.cmd lidar_boot.from_device lidar_boot.size lidar_boot.packet_count lidar_boot.packet_index \
  lidar_boot.chunk_length lidar_boot.result lidar_boot.error_code \
  lidar_scan.format lidar_scan.sequence lidar_scan.point_count lidar_scan.point.angle lidar_scan.point.distance \
  lidar_scan.point.quality lidar_scan.status_data lidar_scan.vendor_name lidar_scan.temperature \
  lidar_disc.type lidar_disc.product_name lidar_disc.ip lidar_disc.mac lidar_disc.tcp_port lidar_disc.firmware \
  lidar_disc.status_text lidar_disc.part_number

# Command link: the exact 16-byte VERSION_GET_ALL frame, CRC 0x7FE8
check 4 lidar.cmd.name VERSION_GET_ALL
check 4 lidar.crc 0x7fe8
check 4 lidar.crc.status 1
check 4 lidar.from_device 0
check 5 lidar.from_device 1
check 5 lidar.ver.major 1,0,1,2,3,4
check 5 lidar.ver.build_date 255,0,0,0,0,0
# a wrong CRC is shown as bad (and the frame is still decoded)
check 6 lidar.cmd.name HEARTBEAT
check 6 lidar.crc.status 0
check 7 lidar.cmd.name NACK
check 7 lidar.result 1
check 7 lidar.error_code 0x0004
check 7 lidar.error_desc "UNKNOWN_COMMAND — 未知命令"
check 8 lidar.cmd.name UNKNOWN_0xC8
# a reply cut across two segments is decoded once, in the second
check 9 lidar.cmd.name ""
check 10 lidar.cmd.name NET_CONFIG_GET
check 10 lidar.net.local_ip 10.10.10.100
check 10 lidar.net.mac 00:60:6E:9A:BC:DE
check 10 lidar.net.tcp_port 6000
check 10 lidar.net.remote_udp_port 7000
# two frames in one segment
check 11 lidar.cmd.name PRODUCT_INFO_GET,LIDAR_GET_MOTOR_STATUS
check 11 lidar.crc.status 1,1
check 12 lidar.motor.state 1
check 12 lidar.motor.duty 4552
check 12 lidar.motor.target 80
check 12 lidar.motor.actual 78
# junk before a frame, then an ERROR reply without payload
check 13 lidar.junk 133700
check 13 lidar.cmd.name ERROR
check 13 lidar.result 255
check 13 lidar.error_desc "未知错误 0x0000"
check 14 lidar.motor.speed_request 100

check 30 lidar.product.name LIDAR
check 30 lidar.product.internal_code IC-0042
check 30 lidar.product.part_number PN-4711
check 30 lidar.product.hardware_rev 3
check 31 lidar.ota.error_name FLASH_ERASE
check 32 lidar.ota.status 2
check 32 lidar.ota.progress 55

# Bootloader frames on the same port
check 18 lidar_boot.cmd 0x50
check 18 lidar_boot.size 1000
check 18 lidar_boot.packet_count 4
check 18 lidar.cmd.name ""
check 19 lidar_boot.from_device 1
check 19 lidar_boot.result 0
check 20 lidar_boot.packet_index 0
check 20 lidar_boot.chunk_length 256
check 22 lidar_boot.cmd 0x52
check 23 lidar_boot.result 1
check 23 lidar_boot.error_code 0x0005

# Scan stream
check 24 lidar_scan.format legacy
check 24 lidar_scan.sequence 7
check 24 lidar_scan.point_count 12
check 24 lidar_scan.point.angle 4.5,7,9.5,12,14.5,17,19.5,22,24.5,27,29.5,32
check 24 lidar_scan.point.distance 1000,1001,1002,1003,1004,1005,1006,1007,1008,1009,1010,1011
check 25 lidar_scan.status_data 01020aff
check 26 lidar_scan.format unified
check 26 lidar_scan.vendor_name LDRobot
check 26 lidar_scan.point_count 3
check 26 lidar_scan.point.angle 10,12.5,15
check 26 lidar_scan.point.quality 90,91,92
check 27 lidar_scan.vendor_name Vendor_0x07
check 27 lidar_scan.temperature 25.3

# Discovery
check 28 lidar_disc.type 1
check 29 lidar_disc.type 2
check 29 lidar_disc.product_name LIDAR
check 29 lidar_disc.ip 10.10.10.100
check 29 lidar_disc.mac 00:60:6E:AB:CD:EF
check 29 lidar_disc.tcp_port 6000
check 29 lidar_disc.firmware 1.2.0.15
check 29 lidar_disc.status_text Normal
check 29 lidar_disc.part_number PN-4711

# The bad CRC raises its expert item, in that frame only.
bad=$(ws_tshark -r "$cap" -Y lidar.crc.bad -T fields -e frame.number | paste -sd,)
[ "$bad" = 6 ] || { echo "FAIL: frames with the bad-CRC expert item: '$bad', expected '6'"; failures=$((failures + 1)); }

# Ports come from the preferences: moved away, the frames are not decoded.
ws_tshark_opts=(-o lidar.tcp_port:6001 -o lidar_scan.udp_port:7001 -o lidar_disc.reply_port:8083 -o lidar_disc.request_port:5001)
ws_table "$cap" lidar.cmd.name lidar_scan.point_count lidar_disc.mac
check 4 lidar.cmd.name ""
check 24 lidar_scan.point_count ""
check 29 lidar_disc.mac ""
ws_tshark_opts=()

ws_check_clean "$cap"
ws_finish
