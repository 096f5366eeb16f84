# Sourced by the scripts: installs the Debian 12 packages a stage needs.

# ensure_packages PKG...: installs those not yet installed (apt-get, as
# root); otherwise names them and fails.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages: ${missing[*]} (install them, or run this as root)" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and testing natively needs.
NATIVE_PACKAGES=(build-essential cmake pkg-config file binutils libglib2.0-dev libglib2.0-bin
    dbus-daemon dbus-bin dbus-system-bus-common libgtest-dev libgmock-dev googletest)

# What building the Debian packages needs (scripts/package).
PACKAGE_PACKAGES=(build-essential cmake pkg-config binutils libglib2.0-dev dpkg-dev)
# What cross-building for mipsel needs on top.
MIPSEL_PACKAGES=(g++-mipsel-linux-gnu qemu-user file)
