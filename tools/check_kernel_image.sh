#!/usr/bin/env bash
# Checks that a linked .sys is a kernel image the system can load:
#   usage: check_kernel_image.sh IMAGE ALLOWED_DLL...
#   e.g.   check_kernel_image.sh build/x64k/bin/vkwdm.sys ntoskrnl.exe HAL.dll portcls.sys ks.sys
# It requires: a PE32+ x86-64 executable (not a DLL) of the native
# subsystem; its entry point at DriverEntry; relocatable (dynamic-base, base
# relocations present and not stripped); no export table; no
# static constructors (nothing runs them without a C runtime); imports only
# from the allowed DLLs (compared without regard to case), so no C runtime
# and no user-mode library. Each fault is reported on a line of its own;
# the exit status is 0 only when there is none.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 IMAGE ALLOWED_DLL..." >&2
  exit 2
fi
image=$1
shift
allowed=("$@")
objdump=${VK_OBJDUMP:-x86_64-w64-mingw32-objdump}
nm=${VK_NM:-x86_64-w64-mingw32-nm}
name=$(basename "$image")
faults=0

fault() {
  echo "check_kernel_image: $name: $*"
  faults=$((faults + 1))
}

if [ ! -f "$image" ]; then
  fault "no such file: $image"
  exit 1
fi
if ! headers=$("$objdump" -p "$image" 2>&1); then
  fault "objdump cannot read it: $headers"
  exit 1
fi

# One header field's value: the second column of the line that starts with it.
field() {
  awk -v key="$1" '$1 == key { print $2; exit }' <<<"$headers"
}

# Size of a data directory entry (Entry N VMA SIZE ...), as a number.
directory_size() {
  local size
  size=$(awk -v n="$1" '$1 == "Entry" && $2 == n { print $4; exit }' <<<"$headers")
  echo $((16#${size:-0}))
}

# Characteristics and DLL characteristics: the flag words listed under them.
flags_of() {
  awk -v key="$1" '
    $1 == key { on = 1; next }
    on && /^\t/ { print; next }
    on { exit }' <<<"$headers"
}

grep -q 'file format pei-x86-64' <<<"$headers" || fault "not a PE32+ x86-64 image"

characteristics=$(flags_of Characteristics)
grep -qw 'DLL' <<<"$characteristics" && fault "is a DLL, not an executable image"

subsystem=$(field Subsystem)
[ "$((16#${subsystem:-0}))" -eq 1 ] || fault "subsystem is $((16#${subsystem:-0})), not 1 (native)"

# The entry point must be DriverEntry itself (needs the image's symbols).
entry=$(field AddressOfEntryPoint)
base=$(field ImageBase)
driver_entry=$("$nm" "$image" 2>/dev/null | awk '$3 == "DriverEntry" { print $1; exit }')
if [ -z "$driver_entry" ]; then
  fault "has no symbol DriverEntry (is the image stripped?): entry point is not DriverEntry or cannot be checked"
elif [ "$((16#$base + 16#$entry))" -ne "$((16#$driver_entry))" ]; then
  fault "entry point is not DriverEntry (entry at RVA 0x$entry, DriverEntry at 0x$driver_entry)"
fi

dll_characteristics=$(flags_of DllCharacteristics)
grep -qw 'DYNAMIC_BASE' <<<"$dll_characteristics" || fault "not marked dynamic-base"
if grep -q 'relocations stripped' <<<"$characteristics" || [ "$(directory_size 5)" -eq 0 ]; then
  fault "has no base relocations: it cannot be loaded at another address"
fi

[ "$(directory_size 0)" -eq 0 ] || fault "has an export table"

# The linker frames the constructor list with two words (-1 and 0); anything
# between them is a constructor that no start code will ever call.
ctors=$("$nm" "$image" 2>/dev/null | awk '$3 == "__CTOR_LIST__" { c = $1 } $3 == "__DTOR_LIST__" { d = $1 } END { if (c && d) print c, d }')
if [ -n "$ctors" ]; then
  read -r ctor_list dtor_list <<<"$ctors"
  [ "$((16#$dtor_list - 16#$ctor_list))" -le 16 ] || fault "has static constructors, which nothing runs in a kernel image"
fi

shopt -s nocasematch
while read -r dll; do
  ok=0
  for a in "${allowed[@]}"; do
    [[ "$dll" == "$a" ]] && ok=1
  done
  [ $ok -eq 1 ] || fault "imports from $dll, which is not allowed (allowed: ${allowed[*]})"
done < <(awk '/DLL Name:/ { print $3 }' <<<"$headers")
shopt -u nocasematch

if [ $faults -ne 0 ]; then
  echo "check_kernel_image: $name: $faults fault(s)"
  exit 1
fi
echo "check_kernel_image: $name: a native kernel image entered at DriverEntry, importing only from: ${allowed[*]}"
