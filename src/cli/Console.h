#pragma once

namespace zkexhand {

// Standard input, output and error pass bytes unchanged (no CR added before LF), so a report shown
// or symbolized keeps its CR LF and both builds print the same bytes.
void UseBinaryConsole();

}  // namespace zkexhand
