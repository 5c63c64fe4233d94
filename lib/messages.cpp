#include <string>

#include "kelx/kelx.h"

namespace kelx {

const char* libraryVersion() { return KELX_VERSION; }

std::string messageFor(ResultCode code)
{
    switch (code) {
    case readFailed: return "couldnt read file";
    case writeFailed: return "couldnt write file";
    case unknownFormat: return "unknown file format";
    case corrupted: return "file corrupted";
    case folderFailed: return "couldnt create directory";
    case badName: return "unsupported file name";
    case tooLarge: return "file too large";
    case outOfMemory: return "out of mem";
    default: return "unknown (" + std::to_string(code) + ")";
    }
}

}  // namespace kelx
