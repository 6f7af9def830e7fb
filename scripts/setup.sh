#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only the missing ones).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  python3-dev python3-pytest python3-yaml python3-jsonschema python3-jwt
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libyaml-dev libtomlplusplus-dev libre2-dev libicu-dev libssl-dev openssl libasio-dev
  libhiredis-dev redis-server redis-tools python3-redis rabbitmq-server iproute2
  librabbitmq-dev python3-pika python3-prometheus-client
  clang libclang-rt-14-dev
  locales
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
