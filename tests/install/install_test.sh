#!/usr/bin/env bash
# Installs a build into a fresh prefix and uses what landed there as a user
# would: the programs, their manual pages, the bash completion of kyt.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null

fail() {
  echo "install test: $*" >&2
  exit 1
}

for program in vesk_subcol vesk_circle kyt; do
  "$prefix/bin/$program" --version > /dev/null || fail "$program --version failed"
done

pages=(vesk_subcol vesk_circle)
command -v help2man > /dev/null && pages+=(kyt)
for page in "${pages[@]}"; do
  file=$prefix/share/man/man1/$page.1
  [ -f "$file" ] || fail "no manual page $file"
  text=$(MANWIDTH=80 man -l "$file" 2> /dev/null) || fail "man -l $file failed"
  grep -q "^NAME" <<< "$text" || fail "$page.1 has no NAME section"
  grep -qE "^ +$page +- " <<< "$text" || fail "$page.1 does not name $page"
done

# The completion offers the commands of kyt and the options of a command.
completion=$prefix/share/bash-completion/completions/kyt
[ -f "$completion" ] || fail "no completion script"
complete_words() {
  PATH="$prefix/bin:$PATH" bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kyt; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}
[ "$(complete_words kyt sam)" = "sample" ] || fail "kyt sam does not complete to sample"
complete_words kyt sample --se | grep -qx -- "--seed" || fail "kyt sample --se does not offer --seed"
complete_words kyt info --he | grep -qx -- "--help" || fail "kyt info --he does not offer --help"
echo "install test: programs, manual pages and completion work from $prefix"
