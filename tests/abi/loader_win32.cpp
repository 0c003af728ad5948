/*
 * Reads the export and import tables straight from the loaded module's PE headers in memory, and
 * measures how its functions treat the stack. Addresses in those tables are offsets from the
 * module base, so each is added to base before use. Implementation makes an address taken in the
 * program comparable with one from FindExport.
 */
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "abi/loader.h"

namespace ecrabi {
namespace {

// Looks up a module already in the process without adding a reference, so no caller has to free
// it.
HMODULE Library() { return GetModuleHandleA("ecrlink.dll"); }

}  // namespace

std::vector<std::string> ExportedNames() {
    const auto* base = reinterpret_cast<const unsigned char*>(Library());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::vector<std::string> result;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        result.emplace_back(reinterpret_cast<const char*>(base + names[i]));
    }
    return result;
}

std::vector<std::string> ImportedLibraries() {
    const auto* base = reinterpret_cast<const unsigned char*>(Library());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> result;
    // The import table carries no count used here; a descriptor whose Name is 0 ends it.
    for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         entry->Name != 0; ++entry) {
        result.emplace_back(reinterpret_cast<const char*>(base + entry->Name));
    }
    return result;
}

const void* FindExport(const char* name) {
    return reinterpret_cast<const void*>(GetProcAddress(Library(), name));
}

// An address taken of an imported function may be the import library's stub, a
// `jmp *[slot]`; the slot holds what the loader resolved.
const void* Implementation(const void* address) {
    const auto* code = static_cast<const unsigned char*>(address);
    // FF 25 opens an indirect jump through memory; code that starts otherwise is taken as the
    // function itself.
    if (code[0] != 0xFF || code[1] != 0x25) return address;
    std::int32_t operand = 0;
    std::memcpy(&operand, code + 2, sizeof operand);
    // On 64-bit the operand is relative to the end of the six-byte instruction: a stub at 0x1000
    // with operand 0x20 has its slot at 0x1026. On 32-bit the operand is the slot's absolute
    // address.
    const unsigned char* slot = sizeof(void*) == 8 ? code + 6 + operand
                                                   : reinterpret_cast<const unsigned char*>(static_cast<std::intptr_t>(operand));
    const void* target = nullptr;
    std::memcpy(&target, slot, sizeof target);
    return target;
}

#if defined(_WIN64)
int BytesRemovedByCallee(const void*, int) { return -1; }
#else
// Pushes the zero arguments itself, calls, and compares the stack pointer after the
// call with the one before the pushes.
extern "C" int __cdecl MeasureCalleePop(const void* function, int pushBytes);
// ESI keeps the stack pointer from before the pushes, since a callee must preserve it. The result
// is ESP after the call, minus ESI, plus pushBytes: with 8 bytes pushed, a callee that pops them
// gives 0 + 8 = 8, and one that leaves them gives -8 + 8 = 0. Restoring ESP from ESI then balances
// the stack in either case. Arguments go as whole 4-byte words, so pushBytes must be a multiple of
// 4.
asm(R"(
    .text
    .globl _MeasureCalleePop
_MeasureCalleePop:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, %esi
    movl 12(%ebp), %ecx
    shrl $2, %ecx
1:  testl %ecx, %ecx
    jz 2f
    pushl $0
    decl %ecx
    jmp 1b
2:  call *8(%ebp)
    movl %esp, %eax
    subl %esi, %eax
    addl 12(%ebp), %eax
    movl %esi, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

int BytesRemovedByCallee(const void* function, int pushBytes) {
    return MeasureCalleePop(function, pushBytes);
}
#endif

}  // namespace ecrabi
