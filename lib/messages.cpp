/*
 * Gives C callers the version and a fixed text for each result code, with the static assertions
 * stopping the build if the C codes and the program's own ever differ in value.
 */
#include <cstdio>

#include "kelx/c.h"
#include "kelx/result.h"

// The C interface's codes are the program's own.
static_assert(KELX_OK == kelx::ok && KELX_READ_FAILED == kelx::readFailed && KELX_WRITE_FAILED == kelx::writeFailed &&
              KELX_UNKNOWN_FORMAT == kelx::unknownFormat && KELX_CORRUPTED == kelx::corrupted &&
              KELX_FOLDER_FAILED == kelx::folderFailed && KELX_BAD_NAME == kelx::badName &&
              KELX_TOO_LARGE == kelx::tooLarge && KELX_CANCELLED == kelx::cancelled &&
              KELX_BAD_ARGUMENT == kelx::badArgument && KELX_INTERNAL == kelx::internalError &&
              KELX_OUT_OF_MEMORY == kelx::outOfMemory);
// A scoped enum does not convert to int by itself, hence the casts; a kind added to both sides
// needs its own comparison here.
static_assert(KELX_KIND_OTHER == static_cast<int>(kelx::FailureKind::other) &&
              KELX_KIND_FOLDER_NOT_CONTAINER == static_cast<int>(kelx::FailureKind::folderNotContainer));

extern "C" {

const char* kelx_version(void) { return KELX_VERSION_STRING; }
int kelx_version_number(void) { return KELX_VERSION_NUMBER; }

// The caller must not free the result: known codes return string literals, which last as long as
// the program.
const char* kelx_message(int code)
{
    switch (code) {
    case KELX_OK: return "ok";
    case KELX_READ_FAILED: return "couldnt read file";
    case KELX_WRITE_FAILED: return "couldnt write file";
    case KELX_UNKNOWN_FORMAT: return "unknown file format";
    case KELX_CORRUPTED: return "file corrupted";
    case KELX_FOLDER_FAILED: return "couldnt create directory";
    case KELX_BAD_NAME: return "unsupported file name";
    case KELX_TOO_LARGE: return "file too large";
    case KELX_CANCELLED: return "cancelled";
    case KELX_BAD_ARGUMENT: return "bad argument";
    case KELX_INTERNAL: return "internal error";
    case KELX_OUT_OF_MEMORY: return "out of mem";
    default: {
        // The caller's own thread's: one that asks for two codes at once from two
        // threads gets each its own text.
        thread_local char unknown[32];
        // With a 32-bit int the longest text, "unknown (-2147483648)", takes 21 characters and the
        // terminator, so 32 bytes hold it.
        std::snprintf(unknown, sizeof unknown, "unknown (%d)", code);
        // This text stands only until the same thread asks for another unknown code, or ends; a
        // caller keeping it longer must copy it.
        return unknown;
    }
    }
}

}  // extern "C"
