#include "app/module_sorter.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/seeded_hash.hpp"

namespace qelt {

namespace {

struct Ready {
    std::int32_t priority;
    std::size_t position;
};

}  // namespace

QELTResult<std::vector<ModuleSlot>> sort_modules(std::vector<ModuleSlot> modules) {
    std::vector<ModuleSlot> remaining = std::move(modules);
    std::vector<ModuleSlot> sorted;
    sorted.reserve(remaining.size());
    QELTSeededSet placed;

    while (!remaining.empty()) {
        QELTSeededMap<std::size_t> position_of;
        for (std::size_t i = 0; i < remaining.size(); ++i) position_of.emplace(remaining[i].name(), i);

        // A dependency on a module still remaining blocks this pass, even a
        // module's dependency on itself; one already placed is satisfied.
        std::vector<Ready> ready;
        for (std::size_t i = 0; i < remaining.size(); ++i) {
            std::size_t count = 0;
            for (std::string_view dep : remaining[i].dependencies()) {
                std::string key(dep);
                if (position_of.count(key)) {
                    ++count;
                } else if (!placed.count(key)) {
                    return QELTError::missing_dependency(std::string(remaining[i].name()), std::move(key));
                }
            }
            if (count == 0) ready.push_back({remaining[i].priority(), i});
        }

        if (ready.empty()) {
            std::vector<std::string> names;
            names.reserve(remaining.size());
            for (const auto& slot : remaining) names.emplace_back(slot.name());
            return QELTError::circular_dependency(std::move(names));
        }

        // Take the ready modules out from the highest position down, each hole
        // filled by the last module of the list; this keeps the positions
        // still to be removed valid.
        std::vector<std::pair<Ready, ModuleSlot>> removed;
        removed.reserve(ready.size());
        for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
            std::size_t pos = it->position;
            ModuleSlot slot = std::move(remaining[pos]);
            if (pos + 1 != remaining.size()) remaining[pos] = std::move(remaining.back());
            remaining.pop_back();
            removed.emplace_back(*it, std::move(slot));
        }

        std::sort(removed.begin(), removed.end(), [](const auto& a, const auto& b) {
            if (a.first.priority != b.first.priority) return a.first.priority > b.first.priority;
            return a.first.position < b.first.position;
        });
        for (auto& entry : removed) {
            placed.emplace(entry.second.name());
            sorted.push_back(std::move(entry.second));
        }
    }
    return sorted;
}

}  // namespace qelt
