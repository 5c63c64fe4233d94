// The walks' only output: a line before each folder is entered and before each file is
// opened, so a failure's closing line follows the line of the entry it struck.
#pragma once

#include <string>
#include <string_view>

#include "platform/filesystem.h"

namespace kelx {

// Where text goes. The front end points it at the console; tests keep it.
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual void write(std::string_view text) = 0;
    // True where nothing written is kept, so that no line need be made for it.
    virtual bool discards() const { return false; }
    // Hands on what is still buffered; false when some text could not be written.
    virtual bool flush() { return true; }
};

class Progress {
public:
    // `rules` say how names show: see appendDisplayable.
    Progress(TextSink& sink, NameRules rules) : sink_(sink), rules_(rules) {}

    void say(std::string_view text) { sink_.write(text); }
    void folder(std::string_view path) { line("[", path, "]\n"); }  // [./save]
    void file(std::string_view path) { line("\"", path, "\"\n"); }  // "./save/a.ico"

private:
    void line(std::string_view open, std::string_view path, std::string_view close);

    TextSink& sink_;
    NameRules rules_;
    std::string line_;  // reused, so a walk allocates only while paths grow
};

}  // namespace kelx
