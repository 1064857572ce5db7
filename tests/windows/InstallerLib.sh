# Set-up shared by the installer's tests under Wine (sourced, not run):
# run and fail, and where an installed product puts its programs, its
# Start-menu shortcut and its uninstall entry. Needs WINEPREFIX, the test's
# own prefix.
USER=${USER:-$(id -un)}
installer_lib_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
run() { "$installer_lib_here/../../scripts/wine-run.sh" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"

dir="$WINEPREFIX/drive_c/Program Files/Raziviz"
# The installer is per machine (ALLUSERS=1), so Windows puts the shortcut in
# the common Start menu; Wine 8's installer uses the user's Start menu for
# ProgramMenuFolder either way. Either place counts.
menus=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Raziviz"
       "$WINEPREFIX/drive_c/users/$USER/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Raziviz")
# shortcut prints the shortcut's path wherever it is (nothing when none).
shortcut() { local m; for m in "${menus[@]}"; do [ -f "$m/Raziviz.lnk" ] && echo "$m/Raziviz.lnk"; done; true; }
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
