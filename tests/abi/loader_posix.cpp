/*
 * Finds the library through the address of one of its functions, then answers from two sources.
 * The list of exported names is parsed from the ELF file on disk, while a single name is resolved
 * by the dynamic loader. Both start from LibraryPath, so they describe the same library.
 */
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <fstream>
#include <iterator>

#include "abi/loader.h"
#include "ecrlink/ecrlink.h"

namespace ecrabi {
namespace {

std::string LibraryPath() {
    Dl_info info{};
    // If dladdr fails, the zeroed info leaves dli_fname null and the path comes back empty.
    dladdr(reinterpret_cast<const void*>(&InitFPport), &info);
    return info.dli_fname != nullptr ? info.dli_fname : "";
}

}  // namespace

// The defined global symbols of the library file's dynamic symbol table.
std::vector<std::string> ExportedNames() {
    std::ifstream file(LibraryPath(), std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto* base = reinterpret_cast<const unsigned char*>(image.data());
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + header->e_shoff);
    std::vector<std::string> names;
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(base + sections[i].sh_offset);
        // A symbol table's sh_link is the section index of the string table that its st_name
        // offsets point into.
        const char* strings = reinterpret_cast<const char*>(base + sections[sections[i].sh_link].sh_offset);
        const std::size_t count = sections[i].sh_size / sizeof(ElfW(Sym));
        for (std::size_t k = 0; k < count; ++k) {
            const int binding = ELF64_ST_BIND(symbols[k].st_info);
            // Undefined symbols are the library's own imports, and entry 0 of the table is a
            // nameless placeholder.
            if (symbols[k].st_shndx == SHN_UNDEF || symbols[k].st_name == 0) continue;
            if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
            names.emplace_back(strings + symbols[k].st_name);
        }
    }
    return names;
}

std::vector<std::string> ImportedLibraries() { return {}; }

const void* FindExport(const char* name) {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, but still adds a
    // reference, which dlclose drops.
    void* library = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    const void* symbol = library != nullptr ? dlsym(library, name) : nullptr;
    if (library != nullptr) dlclose(library);
    return symbol;
}

const void* Implementation(const void* address) { return address; }

int BytesRemovedByCallee(const void*, int) { return -1; }

}  // namespace ecrabi
