// The products a run failed to write (or cut short), named once each, for the
// last line of the run and its exit status.
#pragma once

#include <string>
#include <vector>

namespace pelago {

struct lost_products {
    std::vector<std::string> names;  // in the order they failed
};

// Adds name unless it is there already; a null list is ignored.
void note_lost(lost_products* lost, const std::string& name);

// "PELAGO: the run lost N product(s): a, b, ...\n" on standard error when the
// list is not empty. Returns the number of products listed.
int report_lost(const lost_products& lost);

}  // namespace pelago
