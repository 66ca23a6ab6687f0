#!/usr/bin/env bash
# Writes a help2man include file with a section COMMANDS: the --help of
# every command of kyt, so that the manual page lists their options.
#   kyt-commands.sh KYT OUT
set -euo pipefail
kyt=$1
out=$2
commands=$("$kyt" --help | awk '/^Subcommands:/ { on = 1; next } on && NF { print $1 }')
{
  echo "[COMMANDS]"
  for command in $commands; do
    echo ".SS \"kyt $command\""
    echo ".nf"
    # Backslashes and lines that start with a dot or a quote stay text.
    "$kyt" "$command" --help | sed -e 's/\\/\\e/g' -e "s/^[.']/\\\\\&&/"
    echo ".fi"
  done
} > "$out"
