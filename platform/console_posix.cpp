#include "platform/console.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace kelx {

Terminal standardErrorTerminal() { return ::isatty(STDERR_FILENO) ? Terminal::escapes : Terminal::none; }

void clearSystemError() { errno = 0; }

std::string systemError() { return errno ? std::strerror(errno) : std::string(); }

}  // namespace kelx
