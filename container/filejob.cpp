// What a worker does with a file job, wherever it runs.
#include <algorithm>

#include "container/extract.h"
#include "container/workers.h"

namespace kelx {

void FileJob::run(std::vector<std::uint8_t>& buffer)
{
    FileSystem& fs = target->fs;
    failure = {};
    madeNew = false;
    const ResultCode made = extractFile(fs, folder, path, nameAt, target->keep, failure, madeNew,
                                        [&](File& out, Failure& failed) {
        // Whole buffers, each a whole number of chunks, as the walk's own copy moves them.
        for (std::uint64_t moved = 0; moved < size;) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size - moved, buffer.size()));
            if (!target->source.readAt(offset + moved, buffer.data(), step)) {
                // A container that shrank meanwhile is cut short, as one thread finds it.
                const std::uint64_t now = target->source.length();
                if (now < offset + size) {
                    const std::string at = std::to_string(std::max(now, offset));
                    const std::string_view name = std::string_view(path).substr(nameAt);
                    return failed.set(readFailed, {}, "cut short at offset " + at + " inside \"" + std::string(name) + "\"");
                }
                return failed.setSystem(readFailed, {}, fs);
            }
            if (!out.write(buffer.data(), step))
                return failed.setSystem(writeFailed, path, fs);
            moved += step;
        }
        return ok;
    });
    // Short of descriptors or memory here, where the walk's thread may not be; or a
    // full disk for a file that replaces another, whose temporary needed room beside
    // the old file as the temporaries of other workers did: one thread, making the
    // files one after another, frees each old file's room before the next needs it.
    if (made < 0 && !alone && (failure.shortage || (failure.fullDisk && !madeNew)))
        handedBack = true;
}

}  // namespace kelx
