// Outcome codes of every kel-x operation: 0 or more is success, a negative value names
// the first step that failed. The program prints and exits with them; the library
// returns them.
#pragma once

namespace kelx {

using ResultCode = int;

inline constexpr ResultCode ok = 0;
inline constexpr ResultCode readFailed = -1;        // cannot open or read in full
inline constexpr ResultCode writeFailed = -2;       // cannot create, write or store
inline constexpr ResultCode unknownFormat = -3;     // the header's magic is wrong
inline constexpr ResultCode corrupted = -4;         // a record is missing or unusable
inline constexpr ResultCode folderFailed = -5;      // a folder cannot be created
inline constexpr ResultCode badName = -6;           // a name the container cannot hold
inline constexpr ResultCode tooLarge = -7;          // a size or offset past 32 bits
inline constexpr ResultCode cancelled = -8;         // a library caller's callback asked to stop
inline constexpr ResultCode badArgument = -9;       // a library call given what it cannot take
inline constexpr ResultCode internalError = -10;    // the library failed of its own fault
inline constexpr ResultCode outOfMemory = -100;

// What a failure was, where a caller may act on more than its code and need not read
// its words.
enum class FailureKind {
    other = 0,
    // A folder holds the name a container was given (to read, or to be written): the
    // command argument may have named the folder where its container was meant.
    folderNotContainer = 1,
};

}  // namespace kelx
