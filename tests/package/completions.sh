#!/usr/bin/env bash
# Checks the generated shell completions: each shell accepts its script, and
# bash, zsh (through a pseudo-terminal) and fish offer the expected words.
# None runs the program.
# Usage: completions.sh BASH_SCRIPT ZSH_SCRIPT FISH_SCRIPT
set -euo pipefail
bash_script=$1 zsh_script=$2 fish_script=$3
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/photo.jpg" "$files/photo.png"

# EXPECTED|LINE|SHELLS: what completing the end of LINE offers, sorted, in
# each of SHELLS (all three when empty). "--status=<TAB>" offers the values
# alone: bash and zsh complete after the "=", fish's "--status=" prefix is
# taken off.
top="contact help images listings login logout me messages tracking users"
listings="archive create delete get help list restore update"
cases=(
    "create|talvirune listings cr|"
    "active all archived|talvirune listings list --status |"
    "active all archived|talvirune listings list --city Lyon --limit 5 --status |"
    "false true|talvirune users update 42 --is-active |"
    "--status|talvirune listings list --city Lyon --st|"
    "|talvirune listings list --city |"
    # zsh and fish read "--status" as an option, not as the value of --q.
    "|talvirune listings list --q --status |bash"
    "$files/photo.jpg $files/photo.png|talvirune images add slug --file $files/pho|bash fish"
    # `help` completes the names of commands, from its group down.
    "$top|talvirune help |"
    "$listings|talvirune help listings |"
    "$listings|talvirune listings help |"
    "help listings|talvirune me help |"
    # Values after "=".
    "active all archived|talvirune listings list --status=|"
    "archived|talvirune listings list --status=ar|"
    "$files/photo.jpg $files/photo.png|talvirune images add slug --file=$files/pho|bash"
    # An option already given is not offered again, under any of its names.
    "--is-staff|talvirune users update 3 --is-active true --is-|"
    "--is-staff|talvirune users update 3 --is-active=true --is-|"
    "|talvirune listings list --city Lyon --ci|"
    "|talvirune listings list --status=all --st|"
    "|talvirune listings list -h --he|"
)

# What the bash completion offers for LINE. Bash splits "--status=ar" into
# "--status", "=" and "ar" (COMP_WORDBREAKS): so are the words here.
bash_offers() {
    local words
    read -r -a words <<<"${1//=/ = }"
    [[ ${1: -1} == " " ]] && words+=("")
    bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _talvirune
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " " -' _ "$bash_script" "${words[@]}"
}

# What zsh offers: an interactive zsh in a pseudo-terminal completes LINE,
# and every match added is printed as it is added.
zsh_offers() {
    zsh -f "$files/offers.zsh" "$files/zsh" "$1"
}
mkdir -p "$files/zsh"
cp "$zsh_script" "$files/zsh/_talvirune"
cat >"$files/offers.zsh" <<'ZSH'
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='' fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D"
# Calls with -O, -A or -D only ask which words would match: nothing is added.
zpty -w z 'compadd() { [[ " $* " == *" -"[OAD]" "* ]] && { builtin compadd "$@"; return; }
  local -a hits; builtin compadd -O hits "$@"; print -rl -- "<""offer>"${^hits}; builtin compadd "$@"; }'
zpty -w z 'comppostfuncs=(end_mark); end_mark() { print -r -- "<""end>"; }'
zpty -w z "$2"$'\t'
out=
for i in {1..200}; do
  zpty -rt z chunk && out+=$chunk
  [[ $out == *'<end>'* ]] && break
  sleep 0.05
done
zpty -d z
[[ $out == *'<end>'* ]] || { print -r -- "(no answer)"; exit; }
print -r -- "$out" | tr -d '\r' | grep -ao '<offer>[^<]*' | cut -c8- | sort -u | paste -sd ' ' -
ZSH

fish_offers() {
    fish --no-config -c "source '$fish_script'; complete -C '$1'" |
        cut -f1 | sed 's/^--[^=]*=//' | sort | paste -sd " " -
}

bash -n "$bash_script" || fail "bash -n $bash_script"
shells=(bash)
if command -v zsh >/dev/null; then
    zsh -n "$zsh_script" || fail "zsh -n $zsh_script"
    shells+=(zsh)
else
    echo "zsh is not installed: its script is not checked"
fi
if command -v fish >/dev/null; then
    fish -n "$fish_script" || fail "fish -n $fish_script"
    shells+=(fish)
else
    echo "fish is not installed: its script is not checked"
fi

for entry in "${cases[@]}"; do
    IFS='|' read -r expected line only <<<"$entry"
    for shell in "${shells[@]}"; do
        [[ -z $only || " $only " == *" $shell "* ]] || continue
        got=$("${shell}_offers" "$line")
        [[ $got == "$expected" ]] || fail "$shell: '$line' offers '$got', expected '$expected'"
    done
done

[ "$failures" -eq 0 ] || exit 1
echo "completions: ok"
