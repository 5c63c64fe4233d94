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
    kelx::ArchiveReader reader;
    if (const kelx::Outcome opened = reader.open(argv[1]); !opened) {
        std::fprintf(stderr, "%s: %s\n", opened.path.c_str(), kelx::messageFor(opened.code).c_str());
        return 1;
    }
    for (const kelx::ArchiveEntry& entry : reader.entries()) {
        const std::string path = kelx::listable(entry.path);
        if (entry.folder)
            std::printf("-\t%s/\n", path.c_str());
        else
            std::printf("%u\t%s\n", entry.size, path.c_str());
    }
    return reader.verify() ? 0 : 1;
}
