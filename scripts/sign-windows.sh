#!/usr/bin/env bash
# Signs Windows programs and installer packages in place (Authenticode,
# SHA-256) with osslsigncode.
# Usage: sign-windows.sh FILE...
# Environment:
#   SIGN_PFX            PKCS#12 file holding the certificate and its key
#   SIGN_PASSWORD_FILE  file holding the PKCS#12 password (first line); only
#                       osslsigncode reads it: the password never appears on
#                       a command line or in a log
#   SIGN_TIMESTAMP_URL  RFC 3161 timestamp server (optional; without it the
#                       signatures carry no timestamp)
set -euo pipefail
: "${SIGN_PFX:?SIGN_PFX must name the PKCS#12 file}"
: "${SIGN_PASSWORD_FILE:?SIGN_PASSWORD_FILE must name the file holding its password}"
[ -r "$SIGN_PFX" ] || { echo "sign-windows: cannot read $SIGN_PFX" >&2; exit 1; }
[ -r "$SIGN_PASSWORD_FILE" ] || { echo "sign-windows: cannot read $SIGN_PASSWORD_FILE" >&2; exit 1; }
args=(sign -pkcs12 "$SIGN_PFX" -readpass "$SIGN_PASSWORD_FILE" -h sha256 -n Raziviz)
if [ -n "${SIGN_TIMESTAMP_URL:-}" ]; then args+=(-ts "$SIGN_TIMESTAMP_URL"); fi
for f in "$@"; do
  rm -f "$f.signed"
  if ! out=$(osslsigncode "${args[@]}" -in "$f" -out "$f.signed" 2>&1); then
    rm -f "$f.signed"
    echo "sign-windows: signing $f failed:" >&2
    echo "$out" >&2
    exit 1
  fi
  mv "$f.signed" "$f"
  echo "sign-windows: signed $(basename "$f")${SIGN_TIMESTAMP_URL:+, timestamped}" >&2
done
