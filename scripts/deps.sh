#!/usr/bin/env bash
# Installs the Debian packages the build needs, but only those that are missing.
set -eu
packages=(cmake make g++ libgtest-dev zlib1g-dev libcli11-dev libpng-dev libtiff-dev nlohmann-json3-dev
          python3-dev pybind11-dev python3-numpy python3-pytest python3-dask python3-distributed help2man man-db
          clang-format libhdf5-dev hdf5-filter-plugin bitshuffle python3-h5py
          pkg-config libcpp-httplib-dev chromium chromium-driver python3-selenium nodejs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them with apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
