/*
 * Writes one line of output, with only its path passing through appendDisplayable.
 */
#include "container/progress.h"

#include "container/format.h"

namespace kelx {

void Progress::line(std::string_view open, std::string_view path, std::string_view close)
{
    // Skips formatting text nobody would see.
    if (sink_.discards())
        return;
    line_.assign(open);
    appendDisplayable(line_, path, rules_);
    line_ += close;
    sink_.write(line_);
}

}  // namespace kelx
