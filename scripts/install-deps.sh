#!/bin/sh
# Installs every Debian package the project needs to build and test.
# Idempotent: safe to run on a machine that already has them.
set -eu

if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    build-essential cmake pkg-config git \
    libmbedtls-dev libssl-dev \
    libpcsclite-dev pcscd vsmartcard-vpcd pcsc-tools \
    libp11-kit-dev opensc \
    googletest libgtest-dev libgmock-dev libbenchmark-dev \
    uuid-dev util-linux procps \
    libwxgtk3.2-dev libgtk-3-dev xvfb xauth x11-utils openbox \
    softhsm2
