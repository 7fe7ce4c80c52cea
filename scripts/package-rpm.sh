#!/usr/bin/env bash
# Builds the Sailfish RPM on this Debian machine with rpmbuild and checks its file list.
#   bash scripts/package-rpm.sh [WORK_DIR]     (default: build-rpm/ in the checkout)
# The source tarball is `git archive` of HEAD, or of the working tree's tracked files when they
# have uncommitted changes (untracked files are never packed). rpmbuild runs in a private _topdir
# below WORK_DIR with --nodeps, since Debian does not have the Sailfish build requirements under
# their Sailfish names. Packaging only: the package is listed with `rpm -qlp`, never installed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash scripts/install-deps.sh

spec=rpm/qiro-keyboard-helper.spec
expected_list=rpm/expected-files.txt
work=$(realpath -m "${1:-$top/build-rpm}")
topdir="$work/topdir"

name=$(rpmspec -q --srpm --qf '%{name}' "$spec")
version=$(rpmspec -q --srpm --qf '%{version}' "$spec")
project_version=$(sed -n 's/^project(qiro-keyboard-helper VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$project_version" ]; then
  echo "package-rpm: $spec has Version $version but CMakeLists.txt says $project_version" >&2
  exit 1
fi

# The tree to pack: a stash commit holds the tracked files as they are now, without touching
# the index or the working tree; it is empty when nothing changed.
tree=$(git stash create)
if [ -n "$tree" ]; then
  echo "package-rpm: packing the working tree (uncommitted changes of tracked files)"
else
  tree=HEAD
  echo "package-rpm: packing HEAD ($(git rev-parse --short HEAD))"
fi

rm -rf "$topdir"
mkdir -p "$topdir"/{BUILD,BUILDROOT,RPMS,SOURCES,SPECS,SRPMS,tmp}
git archive --format=tar.gz --prefix="$name-$version/" -o "$topdir/SOURCES/$name-$version.tar.gz" "$tree"
cp "$spec" "$topdir/SPECS/"

# No /usr/lib/.build-id links: the file list checked below is the package's own files.
rpmbuild -bb --nodeps \
  --define "_topdir $topdir" \
  --define "_tmppath $topdir/tmp" \
  --define "_build_id_links none" \
  "$topdir/SPECS/$(basename "$spec")" >"$work/rpmbuild.log" 2>&1 || {
  tail -n 40 "$work/rpmbuild.log" >&2
  echo "package-rpm: rpmbuild failed; the whole log is $work/rpmbuild.log" >&2
  exit 1
}

mapfile -t packages < <(find "$topdir/RPMS" -name '*.rpm' | sort)
if [ "${#packages[@]}" -ne 1 ]; then
  echo "package-rpm: expected one binary package, rpmbuild made ${#packages[@]}: ${packages[*]}" >&2
  exit 1
fi
package=${packages[0]}

# rpm lists an owned directory without the trailing "/" the list marks it with.
expected=$(grep '^/' "$expected_list" | sed 's:/$::' | LC_ALL=C sort)
listed=$(rpm -qlp "$package" | LC_ALL=C sort)
if [ "$listed" != "$expected" ]; then
  echo "package-rpm: $(basename "$package") does not hold exactly the files of $expected_list:" >&2
  diff <(echo "$expected") <(echo "$listed") | sed 's/^</  missing:/; s/^>/  unexpected:/' | grep -E '^  (missing|unexpected)' >&2
  exit 1
fi
echo "package-rpm: $package"
echo "package-rpm: file list matches $expected_list ($(echo "$listed" | wc -l) paths)"
