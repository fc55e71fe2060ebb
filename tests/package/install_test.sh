#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, then what was installed runs from there: every
# program's --version and --help, the manual pages through man and groff, the completions through
# the shells that read them.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Each has its manual page and completions, made from its grammar.
programs=(quon_indexer quon_indexer_ctl quon_indexer_server quon_indexer_ui quon_proc)

# scripts/start.sh builds only the `programs` target; it must make everything an install copies.
grep -q -- '--target programs' "$source_dir/scripts/start.sh" || fail "scripts/start.sh does not build 'programs'"
if [[ -f $build/build.ninja ]]; then
  commands=$(ninja -C "$build" -t commands programs) || fail "no target 'programs' in $build"
  for p in "${programs[@]}"; do
    grep -q -- "-o bin/$p " <<<"$commands" || fail "the target 'programs' does not link bin/$p"
  done
  for p in "${programs[@]}"; do
    grep -q -- "_docs_generator $build.*/share/$p" <<<"$commands" ||
      fail "the target 'programs' does not generate the manual page and completions of $p"
  done
fi

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install $build"
export PATH="$prefix/bin:$PATH"
version=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p')

for p in "${programs[@]}"; do
  [[ -x $prefix/bin/$p ]] || fail "$prefix/bin/$p not installed"
  out=$("$prefix/bin/$p" --version) || fail "$p --version exits $?"
  [[ -z $version || $out == "$p $version" ]] || fail "$p --version says '$out', the project is $version"
  "$prefix/bin/$p" --help >/dev/null || fail "$p --help exits $?"
done
# The installed CLI's grammar, not just any binary answering --help.
"$prefix/bin/quon_indexer" --help | grep -q -- '--start' || fail "quon_indexer --help has no --start"
"$prefix/bin/quon_indexer_ctl" --help | grep -q 'import' || fail "quon_indexer_ctl --help has no import"

for p in "${programs[@]}"; do
  page=$prefix/share/man/man1/$p.1
  [[ -f $page ]] || fail "$page not installed"
  if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff on $page exits $?"
    [[ -z $warnings ]] || fail "groff warns on $page: $warnings"
  fi
  if command -v man >/dev/null; then
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME" || fail "man -l $page shows no NAME section"
  fi

  bash_file=$prefix/share/bash-completion/completions/$p
  [[ -f $bash_file ]] || fail "$bash_file not installed"
  bash -c "source '$bash_file' && complete -p $p" >/dev/null || fail "bash cannot source $bash_file"

  zsh_file=$prefix/share/zsh/vendor-completions/_$p
  [[ -f $zsh_file ]] || fail "$zsh_file not installed"
  if command -v zsh >/dev/null; then zsh -n "$zsh_file" || fail "zsh -n $zsh_file"; fi

  fish_file=$prefix/share/fish/vendor_completions.d/$p.fish
  [[ -f $fish_file ]] || fail "$fish_file not installed"
  if command -v fish >/dev/null; then fish -n "$fish_file" || fail "fish -n $fish_file"; fi
done
echo "installed into $prefix: programs, manual pages and completions work from there"
