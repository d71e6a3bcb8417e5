#!/usr/bin/env bash
# talvirune-mcp as a server an agent host leans on, driven by the official
# MCP client (tests/mcp/session.mjs): pings answered while a call waits,
# a cancelled call that stops its transfer and is never answered, calls
# side by side, an upload's progress, the client's roots, a line past the
# bound; and the calls still running at the end of the input, answered
# before the server ends.
# shellcheck source-path=SCRIPTDIR source=../harness.sh
source "$(dirname "$0")/../harness.sh"

need_mcp_client

start_service --stall /api/me=0 --stall /api/listings/lente=1
sign_in marie

# The client's root holds a JPEG of 3 MiB, large enough to be sent in steps.
mkdir -p "$work/photos"
{
    printf '\377\330\377\340'
    head -c $((3 << 20)) /dev/zero
} >"$work/photos/grande.jpg"
size=$(stat -c %s "$work/photos/grande.jpg")

set +e
node "$MCP_CLIENT_DIR/session.mjs" "$TALVIRUNE_MCP" "$work/requests.log" "$work/photos" \
    "$work/photos/grande.jpg" "$files/photo.jpg" >"$work/session.json" 2>"$work/session.err"
status=$?
set -e
[ "$status" = 0 ] || abort "the MCP session failed ($status): $(cat "$work/session.err")"
seen() { jq -c "$1" "$work/session.json"; }

# The call waits on a service that does not answer; a ping meanwhile is
# answered at once, not after the call.
same "slow call reached the service" "$(seen .slowReached)" true
same "ping answered" "$(seen .ping.result)" '{}'
same "ping answered while the call runs" "$(seen .pingBeforeCall)" true
echo "e2e [$case_name]: ping answered in $(seen .pingMs) ms during the call" >&2

# Cancelled: the client gives up, the transfer stops (the service sees its
# connection closed) and no answer comes for it.
same "cancelled in the client" "$(seen '.cancelled.error | test("AbortError|cancel"; "i")')" true
same "connection closed" "$(seen .connectionClosed)" true
same "no answer for the cancelled call" "$(seen .answeredAfterCancel)" 0

# Two calls side by side: both reach the service before either is
# answered, and both are answered.
same "both answered" "$(seen '[.both[].result.structuredContent.stalled]')" '[true,true]'
same "both in flight at once" \
    "$(requests '[.[] | select(.path == "/api/listings/lente") | .stall // "answered"] | .[0:2]')" \
    '["begin","begin"]'

# The roots: asked at the start and when they changed; a file inside is
# sent with progress, the last one the whole file, before the result; one
# outside is refused as the caller's mistake, and never sent.
same "roots asked" "$(seen '.rootsAsked >= 2')" true
same "no root: images_add not listed" "$(seen '.listedBefore | index("images_add")')" null
same "a root: the list changed" "$(seen .listChanged)" 1
same "a root: images_add names it" "$(seen '.uploadDescription | endswith(" : '"$work/photos"'.")')" true
same "upload from a root" "$(seen '[.upload.result.isError, .upload.result.structuredContent.id]')" '[false,1]'
same "progress told" "$(seen '.progress | length > 0')" true
same "progress ends with the whole file" "$(seen '.progress[-1] | [.progress, .total]')" "[$size,$size]"
same "progress rises" "$(seen '[.progress[].progress] | . == sort')" true
same "progress before the result" "$(seen .progressBeforeResult)" true
same "outside the roots" "$(seen '[.refused.result.isError, .refused.result.structuredContent.kind]')" \
    '[true,"usage"]'
same "uploads sent" "$(requests '[.[] | select(.parts) | .parts[0].size]')" "[$size]"

# A call on a line past 16 MiB, its id written last as the client writes it:
# refused with its own id, so the client has its answer at once rather than
# after its time-out.
same "long line refused" "$(seen '.tooLong.error | test("-32600.*16 MiB")')" true
same "long line refused at once" "$(seen '.tooLongMs < 10000')" true

# At the end of the input, the calls still running are finished and
# answered, then the server ends with status 0.
call='{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"listings_get","arguments":{"slug":"lente"}}}'
set +e
printf '%s\n' "$call" | "$TALVIRUNE_MCP" >"$work/out" 2>"$work/err"
status=$?
set -e
same "end of input: status" "$status" 0
same "end of input: the call answered" "$(jq -c '[.id, .result.structuredContent.stalled]' "$work/out")" '[7,true]'
