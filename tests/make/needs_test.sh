#!/bin/sh
# The Makefile's check of the packages a command needs (cmake/needs),
# run against stand-ins for dpkg-query, id, apt-get and cmake, so that it
# is tried as root and as a user, with packages missing or not, touching
# no real package: needs_test.sh PATH/TO/cmake/needs
set -u
needs=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/build"
# Installed: every package but those named in $work/missing.
cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for pkg; do :; done
grep -qx "$pkg" "$STUBS/missing" && { echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; }
printf 'install ok installed'
STUB
printf '#!/bin/sh\necho "$STUB_UID"\n' > "$work/bin/id"
printf '#!/bin/sh\necho "apt-get $*" >> "$STUBS/apt.log"\n' > "$work/bin/apt-get"
printf '#!/bin/sh\necho "cmake version $STUB_CMAKE"\n' > "$work/bin/cmake"
chmod +x "$work/bin/"*
export STUBS="$work" PATH="$work/bin:$PATH"

failed=0
fail() { echo "FAILED: $*"; failed=1; }
# run UID CMAKE_VERSION MISSING...: the check's status, its output in out.
run() {
    STUB_UID=$1 STUB_CMAKE=$2
    export STUB_UID STUB_CMAKE
    shift 2
    printf '%s\n' "$@" > "$work/missing"
    rm -f "$work/apt.log"
    touch -d '2000-01-01' "$work/build/CMakeCache.txt"
    (cd "$work" && sh "$needs" 3.25 cmake g++ libgtest-dev strace libgtest-dev > out 2>&1)
}

run 1000 3.25.1 libgtest-dev strace
[ $? = 1 ] || fail "a user missing packages: status not 1"
grep -qx '    sudo apt-get install libgtest-dev strace' "$work/out" || fail "a user: no one sudo line naming both: $(cat "$work/out")"
[ "$(grep -c 'apt-get install' "$work/out")" = 2 ] || fail "a user: the install line is not given once, and once for root"
[ ! -e "$work/apt.log" ] || fail "a user: apt-get was run"

run 0 3.25.1 libgtest-dev strace
[ $? = 0 ] || fail "root missing packages: status not 0: $(cat "$work/out")"
[ "$(cat "$work/apt.log" 2>/dev/null)" = "apt-get update -qq
apt-get install -y -qq libgtest-dev strace" ] || fail "root: apt-get run as: $(cat "$work/apt.log" 2>/dev/null)"
[ -n "$(find "$work/build/CMakeCache.txt" -newer "$work/missing")" ] || fail "root: the build was not set to be configured again"

run 1000 3.25.1
[ $? = 0 ] || fail "nothing missing: status not 0: $(cat "$work/out")"
[ ! -s "$work/out" ] || fail "nothing missing: it said: $(cat "$work/out")"
[ -z "$(find "$work/build/CMakeCache.txt" -newer "$work/missing")" ] || fail "nothing missing: the build is configured again"

for version in 3.22.1 3.9.0 2.8.12; do
    run 1000 "$version"
    [ $? = 1 ] || fail "CMake $version taken"
    grep -q "CMake 3.25 or newer is needed; this one is ${version%.*}" "$work/out" || fail "CMake $version: $(cat "$work/out")"
done
for version in 3.25.0 3.31.6 4.0.2 3.100.1; do
    run 1000 "$version"
    [ $? = 0 ] || fail "CMake $version refused: $(cat "$work/out")"
done
exit $failed
