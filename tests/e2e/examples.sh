#!/usr/bin/env bash
# Runs every example the project shows, as shown, in scripts/sandbox: the
# command lines of README.md and docs/agents.md, and the "Exemples :" of
# every help text. Each must succeed (status 0, one JSON text on standard
# output, nothing on standard error) under the role it states.
#
#   examples.sh TALVIRUNE FAKE_SERVICE SAMPLE_IMAGES
#
# Each source runs in a sandbox of its own, in the order it shows its
# examples, so that an example may use what an earlier one made (the
# listing it created, the image it added). The role: the README says it
# before each block of examples; elsewhere, an example needs an admin when
# the help says "Réservé à un admin" of one of its commands or options. An
# example that needs an admin must also be refused to an ordinary account.
#
# Exit status: 0 all passed, 1 an example failed, 77 skipped (no namespaces
# to be had here: see lib.sh).
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
set -euo pipefail

# The sandbox's accounts (scripts/sandbox prints them).
declare -A emails=([ordinary]=moi@example.fr [admin]=admin@example.fr)
declare -A passwords=([ordinary]=secret [admin]=secret)
admin_mark="Réservé à un admin"

# ------------------------------------------------------ reading the examples

# The blocks of command lines of a Markdown file (indented blocks whose
# every line runs talvirune; continuation lines joined), one line each as
# "ROLE<TAB>LINE": ROLE is admin when the paragraph before the block names an
# admin account, otherwise ordinary.
markdown_examples() {
    awk '
        function end_block() {
            if (commands && n > 0) {
                role = paragraph ~ /admin/ ? "admin" : "ordinary"
                for (i = 1; i <= n; i++) print role "\t" lines[i]
            }
            n = 0; commands = 1; line = ""
        }
        BEGIN { commands = 1 }
        /^    / {
            text = substr($0, 5)
            if (line == "" && text !~ /^([A-Z_]+=[^ ]* )*talvirune [a-z]/) { commands = 0 }
            continued = sub(/ *\\$/, " ", text)
            line = line text
            if (!continued) { lines[++n] = line; line = "" }
            before = "code"
            next
        }
        /^$/ { if (before == "text") { before = "blank" }; next }
        {
            end_block()
            if (before != "text") { paragraph = "" }
            paragraph = paragraph " " $0
            before = "text"
        }
        END { end_block() }
    ' "$1"
}

# The help entries of a help text, one a line as "NAME<TAB>DESCRIPTION":
# commands and options, their wrapped descriptions joined.
help_entries() {
    awk '
        function flush() { if (name != "") print name "\t" text; name = "" }
        /^  [^ ]/ { flush(); name = $1; text = $0; next }
        /^   +[^ ]/ && name != "" { text = text " " $0; next }
        { flush() }
        END { flush() }
    '
}

# help_examples [COMMAND...]: the "Exemples :" of that help and of every
# help below it, depth first in the order the help lists the commands.
help_examples() {
    local text
    text=$(talvirune "$@" --help)
    sed -n '/^Exemples :$/,/^$/{/^  talvirune /s/^  //p}' <<<"$text"
    local command
    for command in $(sed -n '/^Commandes :$/,/^$/p' <<<"$text" | help_entries | cut -f1); do
        if [ "$command" != help ]; then
            help_examples "$@" "$command"
        fi
    done
}

# needed_role WORD...: admin when the help marks one of the command words or
# options of the command line WORDS (after `talvirune`) as reserved.
needed_role() {
    local path=() word
    for word in "$@"; do
        [[ $word == -* ]] && break
        case $(talvirune "${path[@]}" --help | help_entries | entry_mark "$word") in
        admin) echo admin && return ;;
        none) break ;;
        esac
        path+=("$word")
    done
    for word in "$@"; do
        if [[ $word == --* ]] &&
            [ "$(talvirune "${path[@]}" --help | help_entries | entry_mark "${word%%=*}")" = admin ]; then
            echo admin
            return
        fi
    done
    echo ordinary
}

# entry_mark NAME, help entries on standard input: admin when the entry of
# NAME (a command, or one of an option's names) marks it as reserved,
# listed when it does not, none when there is no such entry.
entry_mark() {
    awk -F '\t' -v name="$1" -v mark="$admin_mark" '
        { split($1, names, ","); for (i in names) if (names[i] == name) { found = 1; reserved = index($2, mark) > 0 } }
        END { print !found ? "none" : reserved ? "admin" : "listed" }
    '
}

# ------------------------------------------------------ running them

failures=0
total=0
fail() {
    failures=$((failures + 1))
    echo "FAIL [$source] $*" >&2
}

# run_as ROLE LINE: runs LINE (shell words) with the token of ROLE in the
# place the line's own variables give; stdout, stderr, status in $out,
# $err, $status.
run_as() {
    local role=$1 line=$2
    if [ "$role" != none ]; then
        sign_in "$role" "$line"
    fi
    set +e
    bash -c "$line" >"$work/out" 2>"$work/err"
    status=$?
    set -e
}

# sign_in ROLE LINE: makes sure that LINE, run with its own variables, finds
# the token of ROLE's account.
sign_in() {
    local role=$1 line=$2 words assignments=()
    eval "words=($line)"
    for word in "${words[@]}"; do
        [[ $word =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || break
        assignments+=("$word")
    done
    if [ "$(env "${assignments[@]}" talvirune me 2>/dev/null | jq -r .email)" != "${emails[$role]}" ]; then
        env "${assignments[@]}" talvirune login --email "${emails[$role]}" \
            --password "${passwords[$role]}" >/dev/null ||
            fail "could not sign in as $role for: $line"
    fi
}

# The talvirune words of LINE, without the variables before them.
program_words() {
    local words
    eval "words=($1)"
    while [[ ${words[0]} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
        words=("${words[@]:1}")
    done
    printf '%s\n' "${words[@]:1}"
}

check_example() {
    local stated=$1 line=$2 role words
    total=$((total + 1))
    mapfile -t words < <(program_words "$line")
    role=$(needed_role "${words[@]}")
    if [ "$stated" != any ]; then
        if [ "$stated" != "$role" ]; then
            fail "states the $stated role where the help says $role: $line"
        fi
        role=$stated
    fi
    case ${words[0]} in
    login) role=none ;;
    esac
    if [ "$role" = admin ]; then
        run_as ordinary "$line"
        if [ "$status" != 1 ] || ! jq -e .detail "$work/out" >/dev/null 2>&1; then
            fail "an ordinary account is not refused (status $status): $line"
        fi
    fi
    run_as "$role" "$line"
    if [ "$status" != 0 ] || [ -s "$work/err" ] || ! jq -e . "$work/out" >/dev/null 2>&1; then
        fail "as $role, status $status: $line"
        sed 's/^/  stdout: /' "$work/out" >&2
        sed 's/^/  stderr: /' "$work/err" >&2
    fi
}

# Inside the sandbox: runs the examples of one source.
run_source() {
    source=$1
    work=$(mktemp -d)
    cd "$work"
    "$SAMPLE_IMAGES" "$work"
    # The guide keeps tokens under /srv/agent: a folder of the sandbox's own.
    mount -t tmpfs tmpfs /srv
    local stated line
    while IFS=$'\t' read -r stated line; do
        check_example "$stated" "$line" </dev/null
    done < <(examples_of "$source")
    echo "examples [$source]: $total run, $failures failed"
    [ "$failures" -eq 0 ]
}

examples_of() {
    case $1 in
    README.md) markdown_examples "$repo/README.md" ;;
    docs/agents.md) markdown_examples "$repo/docs/agents.md" | cut -f2 | sed 's/^/any\t/' ;;
    help) help_examples | sed 's/^/any\t/' ;;
    esac
}

if [ "${1:-}" = --inside ]; then
    run_source "$2"
    exit
fi

if [ $# -ne 3 ]; then
    echo "usage: examples.sh TALVIRUNE FAKE_SERVICE SAMPLE_IMAGES" >&2
    exit 2
fi
obstacle=$(namespace_obstacle)
if [ -n "$obstacle" ]; then
    echo "SKIP: $obstacle" >&2
    exit 77
fi
TALVIRUNE=$(realpath "$1") FAKE_SERVICE=$(realpath "$2") SAMPLE_IMAGES=$(realpath "$3")
export TALVIRUNE FAKE_SERVICE SAMPLE_IMAGES
result=0
for source in README.md docs/agents.md help; do
    "$repo/scripts/sandbox" bash "$0" --inside "$source" || result=1
done
exit "$result"
