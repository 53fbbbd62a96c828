/*
 * Counts physical cores by asking Windows for its processor core records, first for the buffer
 * size they need, then for the records themselves, and walking the buffer.
 */
#include "platform/cpu.hpp"

#include <vector>

#include <windows.h>

namespace vx::platform {

std::optional<std::size_t> physical_core_count() {
    DWORD size = 0;
    ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::vector<char> buf(size);
    auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
    if (!::GetLogicalProcessorInformationEx(RelationProcessorCore, first, &size)) return std::nullopt;
    // One record per physical core, whatever number of hardware threads it runs.
    std::size_t cores = 0;
    // Records vary in length, so the walk steps by each record's own Size and not by sizeof.
    for (DWORD offset = 0; offset < size;) {
        const auto* info = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + offset);
        if (info->Relationship == RelationProcessorCore) ++cores;
        offset += info->Size;
    }
    if (cores == 0) return std::nullopt;
    return cores;
}

}  // namespace vx::platform
