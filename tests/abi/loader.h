// What the loaded library shows a program that loads it: its export table, and how its
// functions treat the stack.
#pragma once

#include <string>
#include <vector>

namespace ecrabi {

// The names in the library's export table, as the loader sees them.
std::vector<std::string> ExportedNames();
// The libraries the library imports from, as its import table names them; empty where
// the target has no such table to check.
std::vector<std::string> ImportedLibraries();
// The address the loader resolves a name to; null when it finds none.
const void* FindExport(const char* name);
// The function behind an address the program took: import stubs followed.
const void* Implementation(const void* address);
// Calls `function` with `pushBytes` bytes of zero arguments and returns how many bytes
// it removed from the stack; -1 where there is no such measure (64-bit targets).
int BytesRemovedByCallee(const void* function, int pushBytes);

}  // namespace ecrabi
