#!/bin/sh
# The command list's compile-time checks: a copy of commands/command_list.h with one line
# spoilt must not compile, with the error the fault calls for; the list as it is must.
# Usage: malformed_lines.sh CXX SOURCE_ROOT WORK_FOLDER
set -u
cxx=$1 source=$2 work=$3
rm -rf "$work" && mkdir -p "$work/commands"
printf '#include "commands/command_list.h"\nint main() { return static_cast<int>(ecr::CommandEntryCount); }\n' > "$work/use.cpp"

compile() {  # compile with the list in $work/commands; the errors in $work/errors
    LC_ALL=C "$cxx" -std=c++20 -fsyntax-only -I"$work" "$work/use.cpp" > "$work/errors" 2>&1
}

cp "$source/commands/command_list.h" "$work/commands/"
compile || { cat "$work/errors"; echo "the list as it is does not compile"; exit 1; }

failed=0
# what the line becomes | what the compiler must say
while IFS='|' read -r what line expected; do
    sed "s/ENTRY(GetTaxes, 0x48, (S s1, I i1), \"%s;%i;\", (s1, i1))/$line/" \
        "$source/commands/command_list.h" > "$work/commands/command_list.h"
    if cmp -s "$source/commands/command_list.h" "$work/commands/command_list.h"; then
        echo "$what: GetTaxes's line was not found"; failed=1; continue
    fi
    if compile; then
        echo "$what: compiled"; failed=1
    elif ! grep -q "$expected" "$work/errors"; then
        echo "$what: no \"$expected\" among the errors:"; head -5 "$work/errors"; failed=1
    fi
done <<'CASES'
a parameter that does not travel|ENTRY(GetTaxes, 0x48, (S s1, I i1), "%s;", (s1))|CommandLineIsMalformed
a parameter that travels twice|ENTRY(GetTaxes, 0x48, (S s1, I i1), "%s;%s;", (s1, s1))|CommandLineIsMalformed
a parameter named out of its kind's order|ENTRY(GetTaxes, 0x48, (S s1, I i2), "%s;%i;", (s1, i2))|CommandLineIsMalformed
a parameter named for another kind|ENTRY(GetTaxes, 0x48, (S s1, I s2), "%s;%i;", (s1, s2))|CommandLineIsMalformed
a field that names no parameter|ENTRY(GetTaxes, 0x48, (S s1, I i1), "%s;%i;", (s1, i2))|'i2' was not declared
a rule given a parameter of another kind|ENTRY(GetTaxes, 0x48, (S s1, I i1), "%s;%i;", (OneIfNotZero(s1), i1))|could not convert
a kind that does not exist|ENTRY(GetTaxes, 0x48, (S s1, Y y1), "%s;%i;", (s1, y1))|'Y'
CASES
exit $failed
