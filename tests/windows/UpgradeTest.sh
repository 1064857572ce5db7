#!/usr/bin/env bash
# The installer's upgrade under Wine: two packages built from the staged
# installer folder with two test versions (the newer with programs that
# differ in their bytes), the older installed with the service feature,
# the newer installed over it silently. Then one product is installed, in
# the newer version, with the newer files, the Start-menu shortcut and the
# service with its device ID; the older is refused over it; an uninstall
# removes everything.
# Usage: UpgradeTest.sh STAGE_DIR WORK_DIR   (WINEPREFIX: a prefix of its own)
set -euo pipefail
stage=$1
work=$2
# run, fail, dir, menus, shortcut, uninstall_key
source "$(dirname "$0")/InstallerLib.sh"
service_key='HKLM\SYSTEM\CurrentControlSet\Services\Raziviz'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Raziviz'
# The DisplayVersion of every product named Raziviz in the uninstall list.
versions() {
  run reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' |
    awk '/^HKEY/ {name = ""; ver = ""} /DisplayName.*Raziviz/ {name = 1}
         /DisplayVersion/ {ver = $NF} name && ver {print ver; name = ""; ver = ""}' | sort
}
winpath() { echo "Z:$(readlink -f "$1" | sed 's|/|\\|g')"; }

# --- two packages ---------------------------------------------------------
# Windows Installer compares the first three fields of a version only, so
# the two differ there.
rm -rf "$work"
for v in old new; do mkdir -p "$work/$v" && cp "$stage"/* "$work/$v/"; done
# The newer programs differ from the older in their bytes (data after the
# image, which Windows does not load).
for f in raziviz.exe raziviz-cli.exe; do printf 'upgrade test 1.2.0.1' >> "$work/new/$f"; done
(cd "$work/old" && wixl --arch x64 -D Version=1.1.0.1 -o "$work/old.msi" raziviz.wxs)
(cd "$work/new" && wixl --arch x64 -D Version=1.2.0.1 -o "$work/new.msi" raziviz.wxs)

same_files() {
  local f
  for f in raziviz.exe raziviz-cli.exe; do cmp -s "$dir/$f" "$work/$1/$f" || return 1; done
}

# --- the older, with the service --------------------------------------------
device='upgrade device 1'
run msiexec /i "$(winpath "$work/old.msi")" /qn ADDLOCAL=Service "DEVICEID=$device" ||
  fail "msiexec /i old.msi ADDLOCAL=Service ended with status $?"
same_files old || fail "the older package's files are not installed"
[ "$(versions)" = 1.1.0.1 ] || fail "installed after the older package: $(versions)"
run sc query Raziviz >/dev/null || fail "the service feature installed no service"
path=$(run reg query "$service_key" /v ImagePath | tr -d '\r')
echo "$path" | grep -qF -- "--device-id \"$device\"" || fail "service command line without the device ID: $path"
echo "older installed: $(versions), service: $(echo "$path" | grep ImagePath)"

# --- the newer over it -----------------------------------------------------
run msiexec /i "$(winpath "$work/new.msi")" /qn || fail "msiexec /i new.msi ended with status $?"
[ "$(versions)" = 1.2.0.1 ] || fail "installed after the upgrade (one product 1.2.0.1 expected): $(versions | tr '\n' ' ')"
same_files new || fail "the files after the upgrade are not the newer ones"
[ -n "$(shortcut)" ] || fail "no Start-menu shortcut after the upgrade"
run sc query Raziviz >/dev/null || fail "the service did not survive the upgrade"
path=$(run reg query "$service_key" /v ImagePath | tr -d '\r')
echo "$path" | grep -qF -- "--device-id \"$device\"" || fail "service after the upgrade without its device ID: $path"
run reg query "$source_key" >/dev/null 2>&1 || fail "no event source after the upgrade"
echo "upgraded: $(versions), shortcut and service kept"

# --- no downgrade -------------------------------------------------------------
if run msiexec /i "$(winpath "$work/old.msi")" /qn; then fail "the older package installed over the newer"; fi
[ "$(versions)" = 1.2.0.1 ] || fail "installed after the refused downgrade: $(versions | tr '\n' ' ')"
same_files new || fail "the refused downgrade changed the files"

# --- uninstall: nothing left ---------------------------------------------------
run msiexec /x "$(winpath "$work/new.msi")" /qn || fail "msiexec /x new.msi ended with status $?"
[ ! -e "$dir/raziviz.exe" ] && [ ! -e "$dir/raziviz-cli.exe" ] || fail "programs left after uninstall"
[ -z "$(shortcut)" ] || fail "shortcut left after uninstall"
[ -z "$(versions)" ] || fail "uninstall entry left: $(versions)"
if run sc query Raziviz >/dev/null 2>&1; then fail "service left after uninstall"; fi
if run reg query "$source_key" >/dev/null 2>&1; then fail "event source left after uninstall"; fi
if run reg query 'HKLM\Software\Raziviz' /v DeviceId >/dev/null 2>&1; then fail "device ID left after uninstall"; fi
echo "upgrade: older with service, newer over it, downgrade refused, uninstall: ok"
