// What standard error is, so that a status line is shown only to a person.
#pragma once

namespace kelx {

enum class Terminal {
    none,     // a file, a pipe, a device: text only, byte for byte
    escapes,  // a terminal that takes "\r" and erase-to-end-of-line
    plain,    // a console that takes "\r" only (the Windows console without VT processing)
};

Terminal standardErrorTerminal();

}  // namespace kelx
