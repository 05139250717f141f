#!/usr/bin/env bash
# Brings a Debian 12 machine to a state where HoshiPal builds, runs and tests.
# Idempotent: installs only what is missing, so a second run takes a second or two.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  # toolchain: g++ for the product and the debug and tsan trees, clang 19 for the asan tree
  # (ASan + UBSan + libFuzzer) and clang-tidy, ccache shared by every clone on the machine
  build-essential cmake ninja-build pkg-config git ccache clang-format
  clang-19 clang-tidy-22 libclang-rt-19-dev
  # core libraries
  libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev libsecret-1-dev uuid-dev libsodium-dev libssl-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev sqlite3 libutfcpp-dev
  # Boost.Asio (the one Asio of the tree) and Beast for the chat proxy service (headers)
  libboost1.81-dev
  # the service's PostgreSQL store (libpq) and the server its tests start a scratch cluster of
  libpq-dev postgresql
  # the service's mail tests: a CA and a server certificate for the STARTTLS peer
  openssl
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-pulseaudio
  # page build and page tests
  nodejs npm chromium
  # test environment: display, compositor, input, session bus, keyring, sound
  xvfb xcompmgr xdotool x11-utils x11-xserver-utils dbus dbus-x11 gnome-keyring libsecret-tools pulseaudio pulseaudio-utils
  # the shell's Wayland start: a headless compositor with its screenshot client, and a headless
  # wlroots compositor that moves windows for (virtual) pointer input
  weston sway
  espeak-ng sox imagemagick python3 procps
  # end-to-end suite: window manager, accessibility tree reader (Debian's python3 + gi)
  openbox at-spi2-core python3-gi gir1.2-atspi-2.0
  # benchmarks: screen pixels and window repaints (X Damage) read from Python
  python3-xlib
  # Japanese glyphs for page and window screenshots
  fonts-noto-cjk fonts-noto-color-emoji
  # packaging checks
  dpkg-dev file fakeroot desktop-file-utils appstream lintian man-db
  # the service package's units: systemd-analyze; its maintainer scripts: deb-systemd-helper
  systemd init-system-helpers
)

missing=()
for p in "${apt_packages[@]}"; do
  # nodejs/npm may come from outside Debian on a developer machine; a working binary is enough.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages for the page and its tools, from the committed lockfiles.
for dir in "$root/ui" "$root/tools/avatar"; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    echo "setup: npm ci in ${dir#$root/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
done
