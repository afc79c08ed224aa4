/*
 * Gathers the names of failed products, each once and in order of failure, in a list owned by the
 * caller, then joins them into one message.
 */
#include "output/lost_products.h"

#include <algorithm>
#include <cstdio>

namespace pelago {

void note_lost(lost_products* lost, const std::string& name) {
    if (!lost) return;
    if (std::find(lost->names.begin(), lost->names.end(), name) == lost->names.end())
        lost->names.push_back(name);
}

int report_lost(const lost_products& lost) {
    if (lost.names.empty()) return 0;
    std::string list;
    // The separator precedes each name except the first.
    for (const std::string& n : lost.names) list += (list.empty() ? "" : ", ") + n;
    std::fprintf(stderr, "PELAGO: the run lost %zu product%s: %s\n", lost.names.size(),
                 lost.names.size() == 1 ? "" : "s", list.c_str());
    return static_cast<int>(lost.names.size());
}

}  // namespace pelago
