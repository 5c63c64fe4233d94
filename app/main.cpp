#include <cstdio>
#include <string_view>

#include "app/frontend.h"

namespace {

// The console: standard error, written through at once so progress shows as it happens.
class StandardError final : public kelx::TextSink {
public:
    void write(std::string_view text) override
    {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    StandardError console;
    return kelx::runCommandLine(argc, argv, kelx::nativeFileSystem(), console);
}
