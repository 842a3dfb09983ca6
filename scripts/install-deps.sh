#!/bin/sh
# Installs every Debian package Parlo needs to build, test and run its demo (Debian 12).
set -eu

packages="
  g++ make cmake ninja-build pkg-config ccache git dpkg-dev file man-db
  juce-modules-source libasound2-dev libfreetype-dev libfontconfig-dev libx11-dev
  libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev libfftw3-dev
  libsndfile1-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libsoxr-dev
  libebur128-dev libmp3lame-dev libtag1-dev libspeexdsp-dev
  libwebrtc-audio-processing-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  espeak-ng sox ffmpeg lv2file ardour python3 debootstrap
  xvfb xauth fonts-dejavu-core fonts-lato
"

if [ "$(id -u)" -eq 0 ]; then
    run=""
else
    run="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
$run apt-get update -qq
# shellcheck disable=SC2086
$run apt-get install -y -qq --no-install-recommends $packages
