# Shared by scripts/test and scripts/run: installs the Debian packages the
# project needs when they are missing (as root, Debian bookworm).

LIDAR_PACKAGES=(cmake ninja-build g++ ccache clang-format qtbase5-dev qtbase5-dev-tools libqt5test5 libpcap-dev
                clang libclang-rt-14-dev libbenchmark-dev iproute2 fonts-dejavu-core
                dpkg-dev file desktop-file-utils doxygen  # scripts/package: shlibdeps, checks, API reference
                tshark                             # tests/wireshark: the dissector
                postgresql libqt5sql5-sqlite libqt5sql5-psql libtomlplusplus-dev   # station/
                libxml2-utils                      # tests/station: xmllint, the JUnit report against its schema
                pybind11-dev python3-pybind11 python3-dev python3-numpy python3-pytest  # python/: import lidar
                pkgconf                            # tests/liblidar: the installed library through lidar.pc
                chromium)                          # tests/ctl: lidarctl report rendered headless
# lidarctl report's charting library comes from npm when lidarctl is built
# (npm ci in the build folder); a machine with a Node.js of its own keeps its npm.
command -v npm >/dev/null 2>&1 || LIDAR_PACKAGES+=(npm)

# lidar_ensure_packages PKG... — installs whichever of PKG are missing.
lidar_ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root so they can be installed)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  # tshark's wireshark-common would otherwise ask whether non-root users may capture.
  echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
