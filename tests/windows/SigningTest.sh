#!/usr/bin/env bash
# Signing: copies of both programs and the installer signed by
# scripts/sign-windows.sh with a throwaway self-signed certificate made
# here, each then verified by osslsigncode against that certificate. The
# password (with spaces and a non-ASCII letter) is on no command line of the
# signer and in none of its output.
# Usage: SigningTest.sh DIST_DIR WORK_DIR
set -euo pipefail
dist=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/files" "$work/bin"

password="throwaway $(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n') ü"
printf '%s\n' "$password" > "$work/password"
chmod 600 "$work/password"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Raziviz test signing" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.pfx" -passout "file:$work/password"

files=(raziviz.exe raziviz-cli.exe "$(cd "$dist" && ls raziviz-*.msi)")
for f in "${files[@]}"; do cp "$dist/$f" "$work/files/"; done
# Unsigned, nothing verifies.
for f in "${files[@]}"; do
  if osslsigncode verify -in "$work/files/$f" -CAfile "$work/cert.pem" >/dev/null 2>&1; then
    fail "$f verifies before it was signed"
  fi
done

# osslsigncode behind a stand-in that records every command line.
real=$(command -v osslsigncode)
cat > "$work/bin/osslsigncode" <<SHIM
#!/bin/sh
printf '%s\n' "\$*" >> "$work/command-lines"
exec "$real" "\$@"
SHIM
chmod +x "$work/bin/osslsigncode"
PATH="$work/bin:$PATH" SIGN_PFX="$work/cert.pfx" SIGN_PASSWORD_FILE="$work/password" \
  bash "$here/../../scripts/sign-windows.sh" "${files[@]/#/$work/files/}" > "$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "sign-windows.sh failed"; }
[ "$(grep -c -- '-readpass' "$work/command-lines")" = "${#files[@]}" ] || fail "not every file signed with -readpass"
if grep -qF -- "$password" "$work/command-lines" "$work/log"; then fail "the password appears on a command line or in the log"; fi
grep -q -- '-h sha256' "$work/command-lines" || fail "not signed with SHA-256"
if grep -q -- '-ts ' "$work/command-lines"; then fail "timestamped without SIGN_TIMESTAMP_URL"; fi

for f in "${files[@]}"; do
  out=$(osslsigncode verify -in "$work/files/$f" -CAfile "$work/cert.pem" 2>&1) || { echo "$out" >&2; fail "$f does not verify"; }
  echo "$out" | grep -qi 'sha256' || fail "$f: no SHA-256 digest in: $out"
  echo "$f: signature verified"
done
echo "signing: ok"
