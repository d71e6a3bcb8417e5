#!/usr/bin/env bash
# Checks the Debian package without installing it: its files, lintian, the
# program and the completions from an extracted copy, the manual page.
# Usage: check.sh PACKAGE.deb VERSION
set -euo pipefail
deb=$1 version=$2
here="$(cd "$(dirname "$0")" && pwd)"
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/talvirune ./usr/share/man/man1/talvirune.1.gz \
    ./usr/bin/talvirune-mcp ./usr/share/man/man1/talvirune-mcp.1.gz \
    ./usr/share/bash-completion/completions/talvirune ./usr/share/zsh/vendor-completions/_talvirune \
    ./usr/share/fish/vendor_completions.d/talvirune.fish ./usr/share/doc/talvirune/copyright \
    ./usr/share/doc/talvirune/changelog.gz ./usr/share/doc/talvirune/README.md \
    ./usr/share/doc/talvirune/docs/agents.md ./usr/libexec/talvirune/talvirune-jq-helper; do
    grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
# The options the program sets need libcurl 7.87.0, more than its symbols say.
grep -Eq '(^|, )libcurl4 \(>= 7\.87\.0\)(,|$)' <<<"$depends" || fail "the package does not ask for libcurl4 (>= 7.87.0)"
# The jq helper is linked with libjq.
grep -Eq '(^|, )libjq1( |,|$)' <<<"$depends" || fail "the package does not ask for libjq1"
echo "Size: $(stat -c %s "$deb") bytes"

# Errors fail the check; warnings and notes are shown.
lintian_output=$(lintian --allow-root "$deb" 2>&1) || true
[ -z "$lintian_output" ] || printf '%s\n' "$lintian_output"
if grep -q '^E: ' <<<"$lintian_output"; then
    fail "lintian reports errors"
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
got=$("$root/usr/bin/talvirune" --version)
[ "$got" = "talvirune $version" ] || fail "the packaged program prints '$got' for --version"
file "$root/usr/bin/talvirune" | grep -q ', stripped' || fail "the packaged program is not stripped"
file "$root/usr/bin/talvirune-mcp" | grep -q ', stripped' || fail "the packaged server is not stripped"
file "$root/usr/libexec/talvirune/talvirune-jq-helper" | grep -q ', stripped' || fail "the packaged jq helper is not stripped"
# It loads, confines itself and ends at the end of its input.
"$root/usr/libexec/talvirune/talvirune-jq-helper" </dev/null || fail "the packaged jq helper does not start"
# The packaged server answers a ping, and ends at the end of its input.
got=$(printf '%s\n' '{"jsonrpc": "2.0", "id": 1, "method": "ping"}' | "$root/usr/bin/talvirune-mcp")
[ "$got" = '{"id":1,"jsonrpc":"2.0","result":{}}' ] || fail "the packaged server answers '$got' to a ping"
"$here/man_page.sh" "$root/usr/share/man/man1/talvirune.1.gz" || fail "manual page"
"$here/man_page.sh" "$root/usr/share/man/man1/talvirune-mcp.1.gz" talvirune-mcp || fail "server's manual page"
"$here/completions.sh" "$root/usr/share/bash-completion/completions/talvirune" \
    "$root/usr/share/zsh/vendor-completions/_talvirune" \
    "$root/usr/share/fish/vendor_completions.d/talvirune.fish" || fail "completions"

[ "$failures" -eq 0 ] || exit 1
echo "package $deb: ok"
