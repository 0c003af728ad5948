// Every export of the library: its name, the bytes of arguments it removes from the
// stack on 32-bit Windows, and its prototype in the public header. The command entry
// points come from the command list.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "commands/command_list.h"
#include "ecrlink/ecrlink.h"

namespace ecrabi {

// Argument bytes as the header's prototype declares them on the 32-bit stack, whatever
// the target: a pointer takes 4 bytes, every argument a multiple of 4.
template <typename A>
constexpr int StackBytes32() {
    return std::is_pointer_v<A> ? 4 : static_cast<int>((sizeof(A) + 3) / 4 * 4);
}
template <typename R, typename... A>
constexpr int ArgumentBytes(R (ECR_CALL*)(A...)) {
    return (0 + ... + StackBytes32<A>());
}

struct ExportRow {
    const char* name;
    int argumentBytes;  // what the callee removes; 0 for a caller-pops export
    const void* address;
    int declaredBytes;
};

#define ECR_EXPORT(name, bytes) \
    ExportRow{#name, bytes, reinterpret_cast<const void*>(&name), ArgumentBytes(&name)}

// What a command entry point removes, from its kinds in the command list: 4 bytes a text
// or an integer, 8 an amount, and 4 the error word.
constexpr int CommandArgumentBytes(std::string_view kinds) {
    int bytes = 4;
    for (const char kind : kinds) bytes += kind == static_cast<char>(ecr::ParamKind::Amount) ? 8 : 4;
    return bytes;
}

#define ECR_COMMAND_EXPORT(name, code, params, text, fields) \
    ECR_EXPORT(name, CommandArgumentBytes(ecr::CommandAt(ecr::CommandIndex::name).Kinds())),

// CloseFPport is the one caller-pops export.
inline const ExportRow Exports[] = {
    ExportRow{"CloseFPport", 0, reinterpret_cast<const void*>(&CloseFPport), 0},
    ECR_EXPORT(InitFPport, 8),
    ECR_EXPORT(SendCmdAll, 8),
    ECR_EXPORT(SendLast, 4),
    ECR_EXPORT(SendLastEx, 4),
    ECR_EXPORT(CmdDescription, 4),
    ECR_EXPORT(SetMessageNum, 4),
    ECR_EXPORT(SetDecimals, 4),
    ECR_ALL_ENTRY_POINTS(ECR_COMMAND_EXPORT)
};

#undef ECR_COMMAND_EXPORT
#undef ECR_EXPORT

inline constexpr std::size_t ExportCount = sizeof Exports / sizeof Exports[0];

}  // namespace ecrabi
