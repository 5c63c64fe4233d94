// Lists a kel container: one line per entry, as "kel-x l" prints it.
#include <cstdio>
#include <string>

#include <kelx/kelx.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: list CONTAINER\n");
        return 2;
    }
    try {
        kelx::ArchiveReader reader;
        reader.open(argv[1]);
        for (const kelx::ArchiveEntry& entry : reader.entries()) {
            const std::string path = kelx::listable(entry.path);
            if (entry.folder)
                std::printf("-\t%s/\n", path.c_str());
            else
                std::printf("%u\t%s\n", entry.size, path.c_str());
        }
        // The form that returns what it came to, where a failure is no exception.
        return reader.verify(std::nothrow) ? 0 : 1;
    } catch (const kelx::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
