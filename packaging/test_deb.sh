#!/usr/bin/env bash
# Builds the two Debian packages from a build tree with cpack and checks them the way a
# user's machine would meet them:
#   1. control fields: name, version, architecture, maintainer; every Depends relation
#      is satisfied by the installed system (or, for hoshipal-service, by the package
#      built beside), the libraries the programs link and the GStreamer plugins are among
#      them, and nothing of a build or test machine (-dev packages, sanitizer runtimes,
#      test frameworks) is;
#   2. contents: exactly the expected files, owned by root, with the right modes; the
#      service's configuration file is a conffile, its maintainer scripts are there;
#      lintian finds no error or warning in either package;
#   3. unpacked into a temporary root (dpkg -x): the programs are stripped ELF files whose
#      libraries all resolve, the desktop entry and the AppStream metadata validate and
#      agree with each other and with the files beside them, the icons are square RGBA
#      PNGs of their directory's size;
#   4. the unpacked hoshipal-cli answers get_config and creates the configuration file;
#   5. the unpacked hoshipal opens its window "HoshiPal" on the X display, finishes its
#      start-up (configuration file and database created), carries the WM_CLASS the
#      desktop entry names, and exits with status 0 when the window is asked to close;
#   6. as root: both packages installed into this machine, each systemd unit's service
#      used once through hoshipal-cli, then removed and purged (packaging/test_install.py).
#
# Usage: packaging/test_deb.sh <build dir> <version>
# Runs inside scripts/test-env.sh (private X display, D-Bus, keyring, sound); started
# outside one, it starts one for itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/.." && pwd)
if [ "${HOSHIPAL_TEST_ENV_INNER:-}" != 1 ]; then
  exec "$source_root/scripts/test-env.sh" "$here/test_deb.sh" "$@"
fi

if [ $# -ne 2 ]; then
  echo "usage: $0 <build dir> <version>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
version=$2
app_id=com.ranvelle.hoshipal
# How long the installed programs may take to do each step (a debug build under load
# starts slowly; a healthy start takes a second or two).
start_limit=${HOSHIPAL_PACKAGE_TEST_START_LIMIT:-90}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*"
  echo "packaging test: stopped at a failure that later checks depend on"
  exit 1
}
pass() { echo "ok: $*"; }
# Fails for each path of the list $2 (expected) that the list $3 (the package's) lacks, and
# for each one $3 has beyond $2; $1 names the package.
compare_files() {
  local missing extra
  missing=$(comm -23 <(sort <<<"$2") <(sort <<<"$3"))
  extra=$(comm -13 <(sort <<<"$2") <(sort <<<"$3"))
  [ -z "$missing" ] || fail "files missing from $1: $(tr '\n' ' ' <<<"$missing")"
  [ -z "$extra" ] || fail "unexpected entries in $1: $(tr '\n' ' ' <<<"$extra")"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/hoshipal-deb.XXXXXX")
app_pid=
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  # WebKit's helper processes can still be writing their caches for a moment after the
  # application has exited.
  local _
  for _ in $(seq 1 50); do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "note: could not remove $work" >&2
}
trap cleanup EXIT

for tool in cpack dpkg-deb dpkg-query dpkg-parsechangelog lintian man file ldd desktop-file-validate appstreamcli xdotool xprop xwininfo python3 systemd-analyze; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/setup.sh installs it)"
done
[ -n "${DISPLAY:-}" ] || die "no X display"

# --- build the package -------------------------------------------------------------------
[ -f "$build/CPackConfig.cmake" ] || die "$build/CPackConfig.cmake missing: configure the build tree first"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  die "cpack failed"
fi
arch=$(dpkg --print-architecture)
shopt -s nullglob
debs=("$work"/out/*.deb)
shopt -u nullglob
deb="$work/out/hoshipal_${version}-1_${arch}.deb"
service_deb="$work/out/hoshipal-service_${version}-1_${arch}.deb"
if [ ${#debs[@]} -ne 2 ] || [ ! -f "$deb" ] || [ ! -f "$service_deb" ]; then
  die "cpack made ${debs[*]:-nothing}, expected $(basename "$deb") and $(basename "$service_deb")"
fi
pass "cpack built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) and $(basename "$service_deb") ($(du -k "$service_deb" | cut -f1) KiB)"

# --- control fields ------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = hoshipal ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "${version}-1" ] || fail "Version is '$(field Version)', expected ${version}-1"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', expected $arch"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
[ -n "$(field Section)" ] || fail "no Section"
description=$(field Description)
{ [ -n "$(head -n1 <<<"$description")" ] && [ "$(wc -l <<<"$description")" -gt 1 ]; } ||
  fail "Description needs a summary line and a long description"

# Splits a relation field into one relation a line, alternatives separated by '|'.
relations() { tr ',' '\n' <<<"$1" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e '/^$/d'; }
# Succeeds when the installed system satisfies one alternative "name", "name:any" or
# "name (op version)"; hoshipal-service is the package built beside.
satisfied() {
  local alt=$1 name op want have
  if [[ "$alt" =~ ^([a-z0-9][a-z0-9.+-]+)(:any)?([[:space:]]*\((<<|<=|=|>=|>>)[[:space:]]*([^\)[:space:]]+)\))?$ ]]; then
    name=${BASH_REMATCH[1]} op=${BASH_REMATCH[4]} want=${BASH_REMATCH[5]}
  else
    echo "unparsable relation '$alt'"
    return 1
  fi
  if [ "$name" = hoshipal-service ]; then
    have=$(dpkg-deb -f "$service_deb" Version)
  else
    have=$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' "$name" 2>/dev/null | awk '$1 == "ii" { print $2; exit }')
  fi
  [ -n "$have" ] || return 1
  [ -z "$op" ] && return 0
  case "$op" in
    '<<') op=lt ;; '<=') op=le ;; '=') op=eq ;; '>=') op=ge ;; '>>') op=gt ;;
  esac
  dpkg --compare-versions "$have" "$op" "$want"
}
relation_satisfied() {
  local alt
  local -a alts
  IFS='|' read -ra alts <<<"$1"
  for alt in "${alts[@]}"; do
    alt=$(sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' <<<"$alt")
    satisfied "$alt" && return 0
  done
  return 1
}
names_of() { relations "$1" | tr '|' '\n' | sed -e 's/^[[:space:]]*//' -e 's/[[:space:](:].*$//' | sort; }

depends=$(field Depends)
recommends=$(field Recommends)
[ -n "$depends" ] || die "the package has no Depends"
echo "Depends: $depends"
echo "Recommends: $recommends"
while IFS= read -r rel; do
  relation_satisfied "$rel" || fail "Depends '$rel' is not satisfied by this system"
done < <(relations "$depends")
dep_names=$(names_of "$depends")
for want in libc6 libstdc++6 libglib2.0-0 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libsqlite3-0 \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good hoshipal-service; do
  grep -qx -- "$want" <<<"$dep_names" || fail "Depends lacks $want"
done
# The relations of one package's Depends ($1, its file name in $2) that no user's
# machine should meet.
check_build_packages() {
  local name
  while IFS= read -r name; do
    case "$name" in
      *-dev | *-dbg | *-dbgsym | libasan* | libtsan* | libubsan* | liblsan* | libgtest* | libgmock* | libbenchmark*)
        fail "$2: Depends names '$name', a build or test package" ;;
    esac
  done <<<"$1"
  duplicates=$(uniq -d <<<"$1")
  [ -z "$duplicates" ] || fail "$2: Depends names a package twice: $duplicates"
}
check_build_packages "$dep_names" hoshipal
[[ "$depends" == *"hoshipal-service (= $(field Version))"* ]] ||
  fail "Depends does not pin hoshipal-service to this very version"
rec_names=$(names_of "$recommends")
for want in gnome-keyring espeak-ng sox gstreamer1.0-pulseaudio gstreamer1.0-libav; do
  grep -qx -- "$want" <<<"$rec_names" || fail "Recommends lacks $want"
done
# This machine has everything installed that HoshiPal uses (scripts/setup.sh), so a
# Recommends relation it does not satisfy is misspelt.
while IFS= read -r rel; do
  relation_satisfied "$rel" || fail "Recommends '$rel' is not satisfied by this system"
done < <(relations "$recommends")
((failures == 0)) && pass "control fields"

before=$failures
sfield() { dpkg-deb -f "$service_deb" "$1"; }
[ "$(sfield Package)" = hoshipal-service ] || fail "service package: Package is '$(sfield Package)'"
[ "$(sfield Version)" = "${version}-1" ] || fail "service package: Version is '$(sfield Version)'"
[ "$(sfield Architecture)" = "$arch" ] || fail "service package: Architecture is '$(sfield Architecture)'"
[ "$(sfield Maintainer)" = "$(field Maintainer)" ] || fail "service package: Maintainer differs"
[ "$(head -n1 <<<"$(sfield Description)")" != "$(head -n1 <<<"$description")" ] ||
  fail "both packages have the summary '$(head -n1 <<<"$description")'"
service_depends=$(sfield Depends)
echo "hoshipal-service Depends: $service_depends"
while IFS= read -r rel; do
  relation_satisfied "$rel" || fail "service package: Depends '$rel' is not satisfied by this system"
done < <(relations "$service_depends")
service_dep_names=$(names_of "$service_depends")
for want in libc6 libstdc++6 libcurl4 libsqlite3-0 libsodium23 libpq5 init-system-helpers; do
  grep -qx -- "$want" <<<"$service_dep_names" || fail "service package: Depends lacks $want"
done
# A server needs none of the desktop's libraries.
for unwanted in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 hoshipal; do
  grep -qx -- "$unwanted" <<<"$service_dep_names" && fail "service package: Depends names $unwanted"
done
check_build_packages "$service_dep_names" hoshipal-service
((failures == before)) && pass "service package control fields"

# --- contents -------------------------------------------------------------------------------
before=$failures
expected_files=$(
  printf '%s\n' \
    ./usr/bin/hoshipal \
    ./usr/bin/hoshipal-cli \
    "./usr/share/applications/$app_id.desktop" \
    "./usr/share/metainfo/$app_id.metainfo.xml" \
    ./usr/share/doc/hoshipal/copyright \
    ./usr/share/doc/hoshipal/changelog.Debian.gz \
    ./usr/share/man/man1/hoshipal.1.gz \
    ./usr/share/man/man1/hoshipal-cli.1.gz \
    ./usr/lib/systemd/user/hoshipal-service.service
  for size in 64 128 256 512; do echo "./usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"; done
)
dpkg-deb -c "$deb" >"$work/contents"
actual_files=$(awk '$1 ~ /^-/ { print $6 }' "$work/contents")
compare_files "the package" "$expected_files" "$actual_files"
# The one link: the user unit enabled for every user.
others=$(awk '$1 !~ /^[-d]/ { print $1, $6, $7, $8 }' "$work/contents")
[ "$others" = "lrwxrwxrwx ./usr/lib/systemd/user/default.target.wants/hoshipal-service.service -> ../hoshipal-service.service" ] ||
  fail "the package's links and special files are not just the user unit's enabling link: $others"
# Owners and modes of the listing in $1.
check_modes() {
  local mode owner path want
  while read -r mode owner _ _ _ path _; do
    [ "$owner" = root/root ] || fail "$path is owned by $owner, not root/root"
    case "$mode:$path" in
      l*:*) continue ;;
      d*:*) want=drwxr-xr-x ;;
      -*:./usr/bin/*) want=-rwxr-xr-x ;;
      # It may hold the upstream's key.
      -*:./etc/hoshipal-service/service.env) want=-rw-r----- ;;
      *) want=-rw-r--r-- ;;
    esac
    [ "$mode" = "$want" ] || fail "$path has mode $mode, expected $want"
  done <"$1"
}
check_modes "$work/contents"
((failures == before)) && pass "package contents"

before=$failures
expected_service_files=$(
  printf '%s\n' \
    ./usr/bin/hoshipal-service \
    ./usr/lib/systemd/system/hoshipal-service.service \
    ./etc/hoshipal-service/service.env \
    ./usr/share/man/man8/hoshipal-service.8.gz \
    ./usr/share/lintian/overrides/hoshipal-service \
    ./usr/share/doc/hoshipal-service/copyright \
    ./usr/share/doc/hoshipal-service/changelog.Debian.gz
)
dpkg-deb -c "$service_deb" >"$work/service-contents"
actual_service_files=$(awk '$1 !~ /^d/ { print $6 }' "$work/service-contents")
compare_files "the service package" "$expected_service_files" "$actual_service_files"
check_modes "$work/service-contents"
mkdir "$work/service-control"
dpkg-deb -e "$service_deb" "$work/service-control"
[ "$(cat "$work/service-control/conffiles" 2>/dev/null)" = /etc/hoshipal-service/service.env ] ||
  fail "the service package's conffiles are '$(cat "$work/service-control/conffiles" 2>/dev/null)', expected /etc/hoshipal-service/service.env"
for script in postinst prerm postrm; do
  [ -x "$work/service-control/$script" ] || fail "the service package has no executable $script"
done
((failures == before)) && pass "service package contents"

# --- Debian policy -------------------------------------------------------------------------
# Errors and warnings both count; informational tags are printed only. Suppressed: the
# archive's rule that a first upload closes its "intent to package" bug, which does not
# apply to a package published outside Debian.
before=$failures
lintian_status=0
# The service package overrides one tag itself: its configuration file is 0640 on purpose.
lintian --fail-on error,warning --display-info --suppress-tags initial-upload-closes-no-bugs "$deb" "$service_deb" \
  >"$work/lintian" 2>&1 || lintian_status=$?
grep -v "running with root privileges" "$work/lintian" || true
[ "$lintian_status" -eq 0 ] || fail "lintian exited with status $lintian_status (its findings are above)"
((failures == before)) && pass "lintian"

# --- unpacked into a temporary root --------------------------------------------------------
before=$failures
dest="$work/root"
dpkg-deb -x "$deb" "$dest" || die "dpkg-deb -x failed"
for program in hoshipal hoshipal-cli; do
  bin="$dest/usr/bin/$program"
  [ -x "$bin" ] || { fail "$program is not an executable file"; continue; }
  desc=$(file -b "$bin")
  [[ "$desc" == ELF* && "$desc" == *", stripped"* ]] || fail "$program: expected a stripped ELF program, file says: $desc"
  if ! ldd "$bin" >"$work/ldd-$program" 2>&1; then
    fail "ldd $program failed: $(cat "$work/ldd-$program")"
  elif grep -q "not found" "$work/ldd-$program"; then
    fail "$program has unresolved libraries: $(grep "not found" "$work/ldd-$program" | tr -s '\t\n' '  ')"
  fi
done

desktop="$dest/usr/share/applications/$app_id.desktop"
metainfo="$dest/usr/share/metainfo/$app_id.metainfo.xml"
desktop-file-validate "$desktop" >"$work/desktop-validate" 2>&1 || fail "desktop-file-validate: $(cat "$work/desktop-validate")"
appstreamcli validate --no-net "$metainfo" >"$work/appstream-validate" 2>&1 ||
  fail "appstreamcli validate: $(cat "$work/appstream-validate")"

entry() { sed -n "s/^$1=//p" "$desktop" | head -n1; }
[ "$(entry Name)" = HoshiPal ] || fail "desktop entry Name is '$(entry Name)'"
[ "$(entry Type)" = Application ] || fail "desktop entry Type is '$(entry Type)'"
exec_program=$(entry Exec | awk '{ print $1 }')
[ -x "$dest/usr/bin/$exec_program" ] || fail "desktop entry Exec '$(entry Exec)' names no installed program"
[ "$(entry Icon)" = "$app_id" ] || fail "desktop entry Icon is '$(entry Icon)', expected $app_id"
wm_class=$(entry StartupWMClass)
[ -n "$wm_class" ] || fail "desktop entry has no StartupWMClass"

# The metadata's facts, read with a real XML parser.
if ! python3 - "$metainfo" "$app_id" "$version" "$dest" >"$work/metainfo-check" 2>&1 <<'EOF'; then
import os, sys
import xml.etree.ElementTree as ET
path, app_id, version, dest = sys.argv[1:]
root = ET.parse(path).getroot()
problems = []
def text(xpath):
    node = root.find(xpath)
    return None if node is None else (node.text or "").strip()
if root.get("type") != "desktop-application":
    problems.append(f"component type is {root.get('type')!r}")
if text("id") != app_id:
    problems.append(f"id is {text('id')!r}")
if text("name") != "HoshiPal":
    problems.append(f"name is {text('name')!r}")
if not text("summary"):
    problems.append("no summary")
if root.find("description/p") is None:
    problems.append("no description paragraph")
if text("project_license") != "MIT":
    problems.append(f"project_license is {text('project_license')!r}")
launchable = root.find("launchable[@type='desktop-id']")
if launchable is None or (launchable.text or "").strip() != app_id + ".desktop":
    problems.append("launchable does not name the installed desktop entry")
if root.find("content_rating") is None:
    problems.append("no content_rating")
if not text("developer/name") and not text("developer_name"):
    problems.append("no developer name")
releases = [r.get("version") for r in root.findall("releases/release")]
if not releases or releases[0] != version:
    problems.append(f"newest release is {releases[:1]}, expected {version}")
for binary in root.findall("provides/binary"):
    if not os.access(os.path.join(dest, "usr/bin", (binary.text or "").strip()), os.X_OK):
        problems.append(f"provides binary {binary.text!r}, which the package lacks")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
EOF
  fail "metainfo: $(tr '\n' ';' <"$work/metainfo-check")"
fi

for size in 64 128 256 512; do
  icon="$dest/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  [ -f "$icon" ] || continue # reported with the contents
  desc=$(file -b "$icon")
  [[ "$desc" == "PNG image data, $size x $size, 8-bit/color RGBA"* ]] ||
    fail "icon ${size}x${size}: expected a $size x $size RGBA PNG, file says: $desc"
done
[ -s "$dest/usr/share/doc/hoshipal/copyright" ] || fail "copyright file is empty or missing"
changelog="$dest/usr/share/doc/hoshipal/changelog.Debian.gz"
if [ -f "$changelog" ]; then
  zcat "$changelog" >"$work/changelog"
  changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1) || changelog_version="unreadable: $changelog_version"
  [ "$changelog_version" = "$(field Version)" ] ||
    fail "changelog.Debian's newest entry is '$changelog_version', the package is $(field Version)"
fi
service_dest="$work/service-root"
dpkg-deb -x "$service_deb" "$service_dest" || die "dpkg-deb -x of the service package failed"
for page in hoshipal.1 hoshipal-cli.1 hoshipal-service.8; do
  manpage="$dest/usr/share/man/man${page##*.}/$page.gz"
  [ -f "$manpage" ] || manpage="$service_dest/usr/share/man/man${page##*.}/$page.gz"
  [ -f "$manpage" ] || continue
  # groff's own warnings (bad requests, unknown macros) make it a broken page.
  if ! warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$manpage" 2>&1 >/dev/null) || [ -n "$warnings" ]; then
    fail "manual page $page: ${warnings:-man failed}"
  fi
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$manpage" 2>/dev/null | grep -q "^NAME" || fail "manual page $page has no NAME section"
done
service_bin="$service_dest/usr/bin/hoshipal-service"
desc=$(file -b "$service_bin")
[[ "$desc" == ELF* && "$desc" == *", stripped"* ]] || fail "hoshipal-service: expected a stripped ELF program, file says: $desc"
if ! ldd "$service_bin" >"$work/ldd-service" 2>&1 || grep -q "not found" "$work/ldd-service"; then
  fail "hoshipal-service's libraries do not all resolve: $(tr -s '\t\n' '  ' <"$work/ldd-service")"
fi
"$service_bin" --version | grep -qx "hoshipal-service $version" || fail "hoshipal-service --version does not say $version"
# The system unit's sandbox, rated by systemd itself (0 is the most confined, 10 not at
# all; "OK" is below 5). It rates 1.5: the service needs only its network and its state
# directory, and a dropped option should have to raise this limit knowingly.
exposure=$(systemd-analyze security --offline=yes "$service_dest/usr/lib/systemd/system/hoshipal-service.service" 2>/dev/null |
  sed -n 's/^.*Overall exposure level for hoshipal-service.service: \([0-9.]*\).*$/\1/p')
echo "systemd-analyze security: exposure $exposure"
awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' ||
  fail "systemd-analyze security rates the system unit's exposure ${exposure:-unknown}, above 2.0"
((failures == before)) && pass "unpacked files"

# A fresh per-user environment for each program started below: nothing of the session's.
fresh_env() {
  local home="$work/$1"
  mkdir -p "$home/config" "$home/data" "$home/cache"
  echo "HOME=$home" "XDG_CONFIG_HOME=$home/config" "XDG_DATA_HOME=$home/data" "XDG_CACHE_HOME=$home/cache"
}

# --- the installed command-line program -----------------------------------------------------
if [ -x "$dest/usr/bin/hoshipal-cli" ]; then
  before=$failures
  read -ra cli_env <<<"$(fresh_env cli-user)"
  cli_home="$work/cli-user"
  if env "${cli_env[@]}" "$dest/usr/bin/hoshipal-cli" invoke get_config >"$work/cli.out" 2>"$work/cli.err"; then
    if ! python3 - "$work/cli.out" "$cli_home/config/$app_id/config.json" >"$work/cli-check" 2>&1 <<'EOF'; then
import json, sys
out_path, file_path = sys.argv[1:]
printed = json.load(open(out_path))
stored = json.load(open(file_path))
if not isinstance(printed, dict) or "tts" not in printed:
    sys.exit(f"get_config printed no configuration: {printed!r}"[:300])
if printed != stored:
    sys.exit("get_config printed something else than the configuration file holds")
EOF
      fail "hoshipal-cli invoke get_config: $(cat "$work/cli-check")"
    fi
  else
    fail "hoshipal-cli invoke get_config exited with status $?: $(cat "$work/cli.err")"
  fi
  ((failures == before)) && pass "installed hoshipal-cli answers get_config"
fi

# --- the installed application under X -------------------------------------------------------
if [ -x "$dest/usr/bin/hoshipal" ]; then
  before=$failures
  read -ra app_env <<<"$(fresh_env app-user)"
  app_home="$work/app-user"
  env "${app_env[@]}" "$dest/usr/bin/hoshipal" >"$work/app.log" 2>&1 &
  app_pid=$!
  window=
  deadline=$((SECONDS + start_limit))
  while [ -z "$window" ] && ((SECONDS < deadline)) && kill -0 "$app_pid" 2>/dev/null; do
    # By process id: other tests of the suite may have their own HoshiPal windows open.
    window=$(xdotool search --onlyvisible --pid "$app_pid" --name '^HoshiPal$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] || sleep 0.2
  done
  # The window comes first; the start-up that follows creates the configuration file and
  # the memory database, and a failure there ends the program.
  config_file="$app_home/config/$app_id/config.json"
  database="$app_home/data/$app_id/hoshipal.sqlite"
  while [ -n "$window" ] && ((SECONDS < deadline)) && kill -0 "$app_pid" 2>/dev/null &&
    ! { [ -s "$config_file" ] && [ -s "$database" ]; }; do
    sleep 0.2
  done
  if ! kill -0 "$app_pid" 2>/dev/null; then
    status=0
    wait "$app_pid" || status=$?
    app_pid=
    fail "hoshipal ended during start-up with status $status: $(tail -n 20 "$work/app.log")"
  elif [ -z "$window" ]; then
    fail "no visible window 'HoshiPal' of hoshipal within $start_limit s: $(tail -n 20 "$work/app.log")"
  elif ! [ -s "$config_file" ] || ! [ -s "$database" ]; then
    fail "hoshipal's window is open but $config_file and $database were not both created within $start_limit s"
  else
    pass "installed hoshipal opened window $window and finished its start-up"
    # WM_CLASS(STRING) = "instance", "class": the desktop entry's StartupWMClass must be
    # one of them, or desktops show the running window as an unknown program.
    classes=$(xprop -id "$window" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = //p' | tr -d '"' | tr ',' '\n' | tr -d ' ')
    grep -qx -- "$wm_class" <<<"$classes" ||
      fail "StartupWMClass=$wm_class matches neither part of the window's WM_CLASS ($(tr '\n' ' ' <<<"$classes"))"
    xwininfo -id "$window" | grep -q "Map State: IsViewable" || fail "the window is not viewable"

    python3 "$here/close_window.py" "$window" || fail "could not ask the window to close"
    deadline=$((SECONDS + 30))
    while kill -0 "$app_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
    if kill -0 "$app_pid" 2>/dev/null; then
      fail "hoshipal still runs 30 s after its window was asked to close"
    else
      status=0
      wait "$app_pid" || status=$?
      app_pid=
      [ "$status" -eq 0 ] || fail "hoshipal exited with status $status after its window closed: $(tail -n 20 "$work/app.log")"
    fi
  fi
  ((failures == before)) && pass "installed hoshipal starts under X and exits 0 when its window closes"
fi

# --- installed into this machine ----------------------------------------------------------
if ((failures)); then
  echo "note: the install test does not run after the failures above"
else
  install_status=0
  python3 "$here/test_install.py" "$deb" "$service_deb" || install_status=$?
  case "$install_status" in
    0) pass "installed, used and purged" ;;
    77) echo "note: the install test was skipped (it needs root)" ;;
    *) fail "the install test failed (its findings are above)" ;;
  esac
fi

echo
if ((failures)); then
  echo "packaging test: $failures failure(s)"
  exit 1
fi
echo "packaging test: all checks passed"
