#!/usr/bin/env bash
# Installs into a fresh prefix and uses what landed there as a user would:
# the programs, their manual pages, the bash completion of kyt and the
# Python package.
#   install_test.sh BUILD_DIR         cmake --install of a build
#   install_test.sh --make SOURCE     make install PREFIX=... in a source
#                                     tree, as a user runs it in a clean clone
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
# What the installation says to the user (on standard error) is kept.
if [ "$1" = --make ]; then
  source_dir=$2
  build=$source_dir/build
  log=$(mktemp)
  if ! make -C "$source_dir" install PREFIX="$prefix" > "$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    echo "install test: make install PREFIX=$prefix failed" >&2
    exit 1
  fi
  notes=$(cat "$log")
  rm -f "$log"
else
  build=$1
  notes=$(cmake --install "$build" --prefix "$prefix" 2>&1 > /dev/null) || {
    echo "$notes" >&2
    exit 1
  }
fi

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
  # kyt's page lists the options of its commands.
  if [ "$page" = kyt ]; then
    grep -qE "^ +kyt import" <<< "$text" || fail "kyt.1 lists no command import"
    grep -q -- "--invalid-above" <<< "$text" || fail "kyt.1 lists no options of kyt import"
  fi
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
[ "$(complete_words kyt png --colormap v)" = "viridis" ] || fail "kyt png --colormap v does not complete to viridis"
[ -z "$(complete_words kyt import --dummy '')" ] || fail "kyt import --dummy offers file names"

# The Python package, when the module was built: a fresh prefix is not one
# Python searches, so the installation names the line that makes it
# importable, and with that line kyt comes from the prefix.
installed="programs, manual pages and completion"
if compgen -G "$build/python/kyt/_kyt.*.so" > /dev/null; then
  python=$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
  line=$(grep -E '^export PYTHONPATH=' <<< "$notes") || fail "the installation names no PYTHONPATH line"
  where=$(cd / && env -u PYTHONPATH bash -c "$line"' && "$1" -c "import kyt; print(kyt.__file__)"' _ "$python") ||
    fail "import kyt fails after: $line"
  [[ $where == "$prefix"/* ]] || fail "kyt was imported from $where, not from $prefix"
  installed+=" and the Python package"
fi
echo "install test: $installed work from $prefix"
