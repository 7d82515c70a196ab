#!/bin/sh
# Rebuilds the 7-Zip fixtures in ../fixtures. Needs Debian's 7zip package (7zz; 26.02 made the
# committed ones). 7-Zip is the only tool here that writes Deflate64, and it also gives the
# reader archives written by a third party for LZMA, bzip2 and XZ, and one entry method (PPMd)
# the reader refuses.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/make_inputs.py" "$work/in"
cd "$work/in"
for method in Deflate64 LZMA BZip2 XZ; do
  name=$(echo "$method" | tr 'A-Z' 'a-z')
  rm -f "$out/7zip-$name.zip"
  7zz a -bd -bso0 -tzip -mx=9 -mm="$method" -mtc=off "$out/7zip-$name.zip" text zeros.bin empty.txt dir
done
rm -f "$out/7zip-ppmd.zip"
7zz a -bd -bso0 -tzip -mm=PPMd -mtc=off "$out/7zip-ppmd.zip" zeros.bin
