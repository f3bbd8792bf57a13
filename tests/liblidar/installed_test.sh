#!/bin/bash
# liblidar as an integrator gets it: installed into a fresh prefix, an example
# built once with pkg-config and once with find_package(lidar), each run
# against lidar-sim on loopback and made to print a revolution as CSV.
# Usage: installed_test.sh BUILD_DIR SOURCE_DIR LIDAR_SIM
set -euo pipefail
build=$1 src=$2 sim=$3
work=$(mktemp -d)
sim_pid=
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
libdir=$(dirname "$(find "$work/prefix" -name lidar.pc -path '*pkgconfig*' | head -1)")/..
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion lidar)" = "$(sed -n 's/^project(lidar_test_tool VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ]

# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/stream_csv" "$src/examples/stream_csv.cpp" $(pkg-config --cflags --libs lidar) -Wl,-rpath,"$libdir"

mkdir "$work/cmake"
cat > "$work/cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(uses_lidar CXX)
find_package(lidar 1 REQUIRED)
add_executable(stream_csv $src/examples/stream_csv.cpp)
target_link_libraries(stream_csv PRIVATE lidar::lidar)
CMAKE
cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/cmake.log"
cmake --build "$work/cmake/build" > "$work/cmake-build.log"

free_port() { python3 -c "import socket,sys; s=socket.socket(socket.AF_INET,getattr(socket,sys.argv[1])); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"; }
for program in "$work/stream_csv" "$work/cmake/build/stream_csv"; do
    cmd=$(free_port SOCK_STREAM) scan=$(free_port SOCK_DGRAM) disc=$(free_port SOCK_DGRAM)
    "$sim" --port "$cmd" --discovery-port "$disc" --scan-target "127.0.0.1:$scan" > "$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do grep -q ready "$work/sim.log" && break; sleep 0.1; done
    "$program" 127.0.0.1 "$cmd" "$scan" > "$work/turn.csv"
    kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=
    [ "$(head -1 "$work/turn.csv")" = "angle_deg,distance_mm,intensity" ]
    rows=$(($(wc -l < "$work/turn.csv") - 1))
    [ "$rows" -ge 100 ] || { echo "$program: only $rows points in a revolution" >&2; exit 1; }
    echo "$program: $rows points"
done
