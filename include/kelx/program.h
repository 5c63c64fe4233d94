// What the kel-x program is built on beyond the library's interface: the
// whole-container calls and the argument rules, over a file system of the caller's
// choosing. The C interface (kelx/c.h) runs them over the native one; the program's
// front end passes the one it is given, so that the tests and fuzzers that run it over
// the stand-in file systems (in memory, failing at each step) drive the very code the
// program ships. Not installed, and no part of the C interface: it takes the
// platform's FileSystem, which is the library's own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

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

// The container a command argument names on `fs`, into `container`, and, where
// `folder` is given, the folder it names, into that: as kelx_container_named_by and
// kelx_folder_named_by name them on the native file system.
Outcome namedBy(std::string_view argument, const FileSystem& fs, std::string& container, std::string* folder);

}  // namespace kelx::library
