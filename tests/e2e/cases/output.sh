#!/usr/bin/env bash
# Output that cannot be written whole: a full disk, a closed standard output,
# a reader that leaves early. The status never says success then. A pipe left
# non-blocking still gets the whole result.
# shellcheck source-path=SCRIPTDIR source=../harness.sh
source "$(dirname "$0")/../harness.sh"

sizes=(10 70000 5000000 9400000)
padded=()
for size in "${sizes[@]}"; do
    padded+=(--padded "/api/listings/taille-$size=$size")
done
start_service "${padded[@]}"
export HOME=$work/output
mkdir -p "$HOME/.config/talvirune"
printf 'jeton-de-test' >"$HOME/.config/talvirune/token"

# run_into SINK ARGS...: runs the program with its standard output sent to
# SINK (full: /dev/full; closed: none at all; leaving: a reader that takes
# 100 bytes and goes), stderr in $work/err, exit status in $status.
run_into() {
    local sink=$1
    shift
    set +e
    case $sink in
    full) "$TALVIRUNE" "$@" >/dev/full 2>"$work/err" ;;
    closed) "$TALVIRUNE" "$@" >&- 2>"$work/err" ;;
    leaving) "$TALVIRUNE" "$@" 2>"$work/err" | head -c 100 >/dev/null ;;
    esac
    status=${PIPESTATUS[0]}
    set -e
}

lost="talvirune : écriture sur la sortie standard impossible"
for sink in full closed; do
    for words in --version --help "listings get taille-10" "listings get taille-70000" \
        "listings get taille-5000000"; do
        read -ra args <<<"$words"
        run_into "$sink" "${args[@]}"
        same "$words into $sink: status" "$status" 1
        same "$words into $sink: stderr" "$(sed 's/ : [^:]*$//' "$work/err")" "$lost"
    done
done

# The program ignores SIGPIPE, so the failed write ends it with status 1;
# being killed by the signal would be fine too. Success would not.
run_into leaving listings get taille-5000000
case $status in
1 | 141) pass ;;
*) fail "a reader leaving early: exit status $status" ;;
esac

# A non-blocking pipe fills at once: the writer must wait for the reader.
tv listings get taille-9400000
same "the large reply into a file" "$status" 0
cp "$work/out" "$work/whole"
set +e
perl -MFcntl -e 'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV' \
    "$TALVIRUNE" listings get taille-9400000 2>"$work/err" | {
    sleep 1
    cat
} >"$work/out"
status=${PIPESTATUS[0]}
set -e
same "a non-blocking pipe: status" "$status" 0
same "a non-blocking pipe: stderr" "$(cat "$work/err")" ""
if cmp -s "$work/whole" "$work/out"; then
    pass
else
    fail "a non-blocking pipe: $(wc -c <"$work/out") bytes of $(wc -c <"$work/whole")"
fi
