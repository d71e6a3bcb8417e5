#!/usr/bin/env bash
# Runs every example the project shows, as shown, in scripts/sandbox: the
# command lines of README.md and docs/agents.md, and the "Exemples :" of
# every help text. Each must succeed (status 0, one JSON text on standard
# output, nothing on standard error) under the role it states. Then checks
# that the sandbox lives on the machine's date, as an agent computes dates.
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
# to be had here: see scripts/lib/world.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/world.sh
source "$repo/scripts/lib/world.sh"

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
            if (line == "" && text !~ /^(printenv [A-Z_]+ \| )?([A-Z_]+=[^ ]* )*talvirune [a-z]/) { commands = 0 }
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
    sed -n '/^Exemples :$/,/^$/{/^  \(printenv [A-Z_]* | \)\?talvirune /s/^  //p}' <<<"$text"
    local command
    for command in $(sed -n '/^Commandes :$/,/^$/p' <<<"$text" | help_entries | cut -f1); do
        if [ "$command" != help ]; then
            help_examples "$@" "$command"
        fi
    done
}

# needed_role WORD...: sets `needed` to admin when the help marks one of the
# command words or options of the command line WORDS (after `talvirune`) as
# reserved, otherwise to ordinary.
needed_role() {
    local path=() word
    needed=ordinary
    for word in "$@"; do
        [[ $word == -* ]] && break
        load_help "${path[@]}"
        case $(entry_mark "$word" <<<"$entries") in
        admin) needed="admin" && return ;;
        none) break ;;
        esac
        path+=("$word")
    done
    load_help "${path[@]}"
    for word in "$@"; do
        if [[ $word == --* ]] && [ "$(entry_mark "${word%%=*}" <<<"$entries")" = admin ]; then
            needed="admin"
            return
        fi
    done
}

# load_help [COMMAND...]: sets `entries` to the help entries of that
# command, asked once.
declare -A help_cache
load_help() {
    local key="talvirune $*"
    if [ -z "${help_cache[$key]+known}" ]; then
        help_cache[$key]=$(talvirune "$@" --help | help_entries)
    fi
    entries=${help_cache[$key]}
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

# parse_line LINE: the variables set before talvirune in `line_env`, the
# words after it in `line_words`. The lines are shell text of this
# repository, read as the shell reads them; a `printenv VARIABLE |` that
# feeds the password is left to the shell.
parse_line() {
    local words
    eval "words=(${1#printenv * | })"
    line_env=()
    while [[ ${words[0]} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
        line_env+=("${words[0]}")
        words=("${words[@]:1}")
    done
    line_words=("${words[@]:1}")
}

# run_as ROLE LINE: runs LINE signed in as ROLE (none: as it is), the token
# where the line's own variables put it; $work/out, $work/err and $status.
# Who is signed in where is remembered until an example signs in or out.
declare -A signed_in
run_as() {
    local role=$1 line=$2 place="env ${line_env[*]}"
    if [ "$role" != none ] && [ "${signed_in[$place]:-}" != "$role" ]; then
        env "${line_env[@]}" talvirune login --email "${emails[$role]}" \
            --password "${passwords[$role]}" >/dev/null ||
            fail "could not sign in as $role for: $line"
        signed_in[$place]=$role
    fi
    case ${line_words[0]} in
    login | logout) signed_in[$place]=none ;;
    esac
    set +e
    bash -c "$line" >"$work/out" 2>"$work/err"
    status=$?
    set -e
}

check_example() {
    local stated=$1 line=$2 role
    total=$((total + 1))
    parse_line "$line"
    needed_role "${line_words[@]}"
    role=$needed
    if [ "$stated" != any ]; then
        if [ "$stated" != "$needed" ]; then
            fail "states the $stated role where the help says $needed: $line"
        fi
        role=$stated
    fi
    if [ "${line_words[0]}" = login ]; then
        role=none
    fi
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
    # The working folder, with the photo.jpg the examples upload.
    work=$HOME/work
    mkdir -p "$work"
    cd "$work"
    "$SAMPLE_IMAGES" "$work"
    # The guide keeps tokens under /srv/agent: a folder of the sandbox's own.
    mount -t tmpfs tmpfs /srv
    local stated line
    while IFS=$'\t' read -r stated line; do
        check_example "$stated" "$line" </dev/null
    done < <(examples_of "$source")
    if [ "$total" -eq 0 ]; then
        fail "no examples found"
    fi
    echo "examples [$source]: $total run, $failures failed"
    [ "$failures" -eq 0 ]
}

# Inside the sandbox: a listing made now is found by what an agent asks
# from its own clock, and a seeded listing keeps its age (14 days).
check_today() {
    source=today
    talvirune login --email "${emails[ordinary]}" --password "${passwords[ordinary]}" >/dev/null
    local slug
    slug=$(talvirune listings create --category materiel --title "Fauteuil d'aujourd'hui" \
        --description Neuf --country belgique --city Bruxelles --email "${emails[ordinary]}" | jq -r .slug) ||
        { fail "the listing could not be created" && return 1; }
    local yesterday fortnight
    yesterday=$(date -u -d '1 day ago' +%Y-%m-%dT%H:%M:%SZ)
    fortnight=$(date -u -d '15 days ago' +%Y-%m-%dT%H:%M:%SZ)
    # COMMAND<TAB>the slugs of its results, newest first.
    local cases=(
        "me listings --since 1d	$slug"
        "me listings --created-after $yesterday	$slug"
        "me listings --created-after $fortnight	$slug remplacement-osteopathe-a-toulouse"
    )
    local case command expected found
    for case in "${cases[@]}"; do
        IFS=$'\t' read -r command expected <<<"$case"
        total=$((total + 1))
        # shellcheck disable=SC2086 # the command's words
        found=$(talvirune $command | jq -r '[.results[].slug] | join(" ")') || found="status $?"
        [ "$found" = "$expected" ] || fail "$command: found [$found], not [$expected]"
    done
    # Both dates from the machine's clock: made within the last ten minutes,
    # and fourteen days before that, to the hour.
    total=$((total + 1))
    talvirune me listings --created-after "$fortnight" | jq -e --argjson now "$(date +%s)" '
        .results | map(.created_at | fromdateiso8601) as [$made, $seeded]
        | ($now - $made | . >= 0 and . < 600) and ($made - $seeded - 14 * 86400 | fabs < 3600)' >/dev/null ||
        fail "the listings are not dated from the machine's clock"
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
    if [ "$2" = today ]; then
        check_today
    else
        run_source "$2"
    fi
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
for source in README.md docs/agents.md help today; do
    "$repo/scripts/sandbox" bash "$0" --inside "$source" || result=1
done
exit "$result"
