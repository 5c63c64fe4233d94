// The library's whole-container calls over a file system of the caller's choosing.
// The public calls in kelx/kelx.h pass the native one; the program's front end passes
// what it is given, so that the tests and fuzzers that run it over the stand-in file
// systems (in memory, failing at each step) drive the very code the program ships.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "kelx/kelx.h"
#include "platform/filesystem.h"

namespace kelx::library {

// `buffer`, where given, serves as the transfer buffer (see CopyBuffer); `threads` 0
// lets the library choose, as the public calls do.
Outcome extractContainer(FileSystem& fs, const std::string& container, const std::string& folder,
                         const ProgressCallback& progress, bool makeParents, unsigned threads,
                         std::span<std::uint8_t> buffer = {});
Outcome createContainer(FileSystem& fs, const std::string& folder, const std::string& container,
                        const ProgressCallback& progress, unsigned threads, std::span<std::uint8_t> buffer = {});
Outcome listContainer(FileSystem& fs, const std::string& container,
                      const std::function<void(const ArchiveEntry&)>& entry, ContainerSummary& summary,
                      std::span<std::uint8_t> buffer = {});

// A reader or a writer over `fs`: opened here, it works on that file system until it
// is opened again.
struct Access {
    static Outcome open(ArchiveWriter& writer, FileSystem& fs, const std::string& container);
    static Outcome open(ArchiveReader& reader, FileSystem& fs, const std::string& path);
};

}  // namespace kelx::library
