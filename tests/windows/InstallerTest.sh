#!/usr/bin/env bash
# The installer under Wine: a silent install puts both programs under
# Program Files with a Start-menu shortcut and an uninstall entry; the
# installed console program runs; a silent uninstall removes it all.
# Usage: InstallerTest.sh raziviz-1.0.0.1.msi   (WINEPREFIX: the test prefix)
set -euo pipefail
msi=$1
# run, fail, dir, menus, shortcut, uninstall_key
source "$(dirname "$0")/InstallerLib.sh"

# Under the Z: drive, Wine's view of the Unix root.
msi_win="Z:$(readlink -f "$msi" | sed 's|/|\\|g')"

# A product that names itself in the uninstall list: its key's lines.
product_entry() { run reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | grep -A20 -i '^HKEY.*Uninstall\\{' | grep -B5 -A15 'DisplayName.*Raziviz' || true; }

run msiexec /i "$msi_win" /qn || fail "msiexec /i ended with status $?"
for f in raziviz.exe raziviz-cli.exe; do
  [ -f "$dir/$f" ] || fail "$dir/$f not installed"
done
lnk=$(shortcut)
[ -n "$lnk" ] || fail "no Start-menu shortcut Raziviz.lnk in ${menus[*]}"
echo "shortcut: $lnk"
entry=$(product_entry)
[ -n "$entry" ] || fail "no uninstall entry named Raziviz under $uninstall_key"
echo "$entry" | grep -q 'DisplayVersion.*1\.0\.0\.1' || fail "uninstall entry without version 1.0.0.1: $entry"
echo "installed: $(ls "$dir" | tr '\n' ' ')"
# The service is a feature of its own, off by default.
[ ! -e "$dir/raziviz-service.exe" ] || fail "the service's program installed without the service feature"
if run sc query Raziviz >/dev/null 2>&1; then fail "a service installed without the service feature"; fi

help=$(run "C:\\Program Files\\Raziviz\\raziviz-cli.exe" --help) || fail "installed raziviz-cli.exe --help failed"
echo "$help" | grep -q 'RAZIVIZ_CONTROL_PORT' || fail "unexpected --help output: $help"

run msiexec /x "$msi_win" /qn || fail "msiexec /x ended with status $?"
for f in raziviz.exe raziviz-cli.exe; do
  [ ! -e "$dir/$f" ] || fail "$dir/$f left after uninstall"
done
[ -z "$(shortcut)" ] || fail "shortcut left after uninstall"
[ -z "$(product_entry)" ] || fail "uninstall entry left after uninstall"
echo "installer: install, run, uninstall: ok"
