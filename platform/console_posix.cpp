#include "platform/console.h"

#include <unistd.h>

namespace kelx {

Terminal standardErrorTerminal() { return ::isatty(STDERR_FILENO) ? Terminal::escapes : Terminal::none; }

}  // namespace kelx
