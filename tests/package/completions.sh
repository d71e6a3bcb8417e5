#!/usr/bin/env bash
# Checks the generated shell completions: each shell accepts its script, and
# the bash and fish ones offer the expected words. None runs the program.
# Usage: completions.sh BASH_SCRIPT ZSH_SCRIPT FISH_SCRIPT
set -euo pipefail
bash_script=$1 zsh_script=$2 fish_script=$3
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# What the bash completion offers for the words given, the last one being completed.
bash_offers() {
    bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _talvirune
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " " -' _ "$bash_script" "$@"
}

bash -n "$bash_script" || fail "bash -n $bash_script"
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/photo.jpg" "$files/photo.png"

cases=(
    "create|talvirune listings cr"
    "active all archived|talvirune listings list --status "
    "active all archived|talvirune listings list --city Lyon --limit 5 --status "
    "false true|talvirune users update 42 --is-active "
    "--status|talvirune listings list --city Lyon --st"
    "|talvirune listings list --city "
    "|talvirune listings list --q --status "
    "$files/photo.jpg $files/photo.png|talvirune images add slug --file $files/pho"
)
for entry in "${cases[@]}"; do
    expected=${entry%%|*}
    read -r -a words <<<"${entry#*|}"
    [[ ${entry: -1} == " " ]] && words+=("")
    got=$(bash_offers "${words[@]}")
    [[ $got == "$expected" ]] || fail "bash: '${entry#*|}' offers '$got', expected '$expected'"
done

if command -v zsh >/dev/null; then
    zsh -n "$zsh_script" || fail "zsh -n $zsh_script"
else
    echo "zsh is not installed: its script is not checked"
fi
if command -v fish >/dev/null; then
    fish -n "$fish_script" || fail "fish -n $fish_script"
    got=$(fish --no-config -c "source '$fish_script'; complete -C 'talvirune listings list --status '" |
        cut -f1 | sort | paste -sd " " -)
    [[ $got == "active all archived" ]] || fail "fish: --status offers '$got'"
else
    echo "fish is not installed: its script is not checked"
fi

[ "$failures" -eq 0 ] || exit 1
echo "completions: ok"
