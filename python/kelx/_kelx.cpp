// The compiled half of the Python module: a thin layer over libkelx. Names and paths
// cross it as bytes, which the Python half encodes and decodes as os.fsencode and
// os.fsdecode do, so that any name the file system holds round-trips. Every call
// that touches the disk runs with the GIL released; a failure, thrown as kelx::Error,
// becomes the kelx.Error subclass for its code, made by the Python half.
//
// A long call hears of signals between buffers, with the GIL taken again, so that
// Ctrl-C raises KeyboardInterrupt within about a tenth of a second: the work then
// unwinds as at any failure, leaving no temporary and every old file whole.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>

#include "kelx/kelx.h"

namespace py = pybind11;

namespace {

// The library's failures, thrown as kelx::Error, become the kelx.Error subclass for
// their code, made by the Python half.
void translate(std::exception_ptr thrown)
{
    try {
        if (thrown)
            std::rethrow_exception(thrown);
    } catch (const kelx::Error& failure) {
        const kelx::Outcome& outcome = failure.outcome();
        const py::object make = py::module_::import("kelx").attr("_error_for");
        py::list further;
        for (const kelx::RefusedEntry& entry : outcome.further)
            further.append(py::make_tuple(py::bytes(entry.path), entry.reason));
        const py::object error = make(outcome.code, kelx::messageFor(outcome.code), py::bytes(outcome.path),
                                      outcome.systemMessage, outcome.systemCode, further, outcome.furtherUnlisted);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
}

[[noreturn]] void fail(kelx::ResultCode code, const std::string& path, std::string reason = {})
{
    kelx::Outcome outcome;
    outcome.code = code;
    outcome.path = path;
    outcome.systemMessage = std::move(reason);
    throw kelx::Error(std::move(outcome));
}

// Raises what a signal's handler raised (KeyboardInterrupt for Ctrl-C), if one came;
// with the GIL held.
void heedSignals()
{
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

// Runs `work` without the GIL. A call a signal cut short (the open of a FIFO,
// interrupted) raises what the signal's handler raises, rather than its failure.
template <typename Work>
auto unlocked(Work work)
{
    try {
        py::gil_scoped_release released;
        return work();
    } catch (const kelx::Error&) {
        heedSignals();
        throw;
    }
}

// The library's callback for a long call: at its events (each folder, file and
// transfer buffer, and each tenth of a wait on a pipe's writer) it heeds signals, and
// calls the caller's progress callable, if any, with the event's kind, the entry's
// path below the top, the bytes done and in all, the container's done and total, and
// the path on disk. An exception either raises ends the call.
//
// Without a callable, the GIL is taken for signals at most every 10 ms: a 20,000-file
// extraction tells 20,000 to 40,000 events, which then cost a clock read each.
kelx::ProgressCallback progressOf(const std::optional<py::function>& progress)
{
    using Clock = std::chrono::steady_clock;
    return [progress, next = Clock::time_point()](const kelx::ProgressEvent& event) mutable {
        static constexpr const char* kinds[] = {"folder", "file", "transfer"};
        using Kind = kelx::ProgressEvent::Kind;
        // A rename is told on Windows alone, where this module is not built; a wait
        // is no progress, and only asks whether to go on.
        const bool told = progress && event.kind != Kind::renamed && event.kind != Kind::waiting;
        if (!told && event.kind != Kind::waiting) {
            const Clock::time_point now = Clock::now();
            if (now < next)
                return;
            next = now + std::chrono::milliseconds(10);
        }
        py::gil_scoped_acquire held;
        heedSignals();
        if (told)
            (*progress)(kinds[static_cast<int>(event.kind)], py::bytes(event.entry.data(), event.entry.size()),
                        event.done, event.total, event.containerDone, event.containerTotal,
                        py::bytes(event.path.data(), event.path.size()));
    };
}

// How much of a member one step of a read moves between two looks for signals.
constexpr std::size_t readStep = 4 << 20;

// The bytes of a buffer the Python half hands over, which it makes one run of bytes
// first: a view of wider items, or of every other byte, would be read as other bytes
// than it holds. `info` is the buffer's request, kept as long as the bytes are read.
std::span<const std::uint8_t> bytesOf(const py::buffer_info& info)
{
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
        throw py::type_error("data must be a contiguous buffer of bytes");
    return {static_cast<const std::uint8_t*>(info.ptr), static_cast<std::size_t>(info.size)};
}

class Reader {
public:
    // A pipe (a FIFO, /dev/stdin) is kept as it is read, heeding signals meanwhile.
    static Reader fromPath(const std::string& path)
    {
        Reader reader;
        const kelx::ProgressCallback callback = progressOf(std::nullopt);
        unlocked([&] { reader.reader_->open(path, callback); });
        return reader;
    }

    // Read in place: the buffer is held, and kept from resizing, while the reader is.
    static Reader fromBuffer(const py::buffer& data)
    {
        Reader reader;
        reader.buffer_ = std::make_shared<py::buffer_info>(data.request());
        const std::span<const std::uint8_t> bytes = bytesOf(*reader.buffer_);
        unlocked([&] { reader.reader_->openView(bytes); });
        return reader;
    }

    static Reader fromDescriptor(int descriptor, const std::string& name)
    {
        Reader reader;
        const kelx::ProgressCallback callback = progressOf(std::nullopt);
        unlocked([&] { reader.reader_->openHandle(descriptor, name, callback); });
        return reader;
    }

    // Read through a file object's own calls, with the GIL taken for each: `read(n)`
    // gives up to n bytes; with `seek(offset)` and the `size` there is from its start,
    // it is read at offsets, else once and kept by the library in a scratch file.
    static Reader fromCalls(const py::function& read, const std::optional<py::function>& seek,
                            std::optional<std::uint64_t> size, const std::string& name)
    {
        Reader reader;
        reader.calls_ = {read, seek ? py::object(*seek) : py::none()};
        const py::handle reads = read;
        const py::handle seeks = reader.calls_[1];
        std::function<void(std::uint64_t)> seeking;
        std::function<std::uint64_t()> sizing;
        if (seek && size) {
            seeking = [seeks](std::uint64_t position) {
                py::gil_scoped_acquire held;
                seeks(position);
            };
            sizing = [length = *size] { return length; };
        }
        const kelx::ProgressCallback callback = progressOf(std::nullopt);
        unlocked([&] {
            reader.reader_->openSource(
                [reads](kelx::MutableBytes into) {
                    py::gil_scoped_acquire held;
                    const py::bytes got = reads(into.size());
                    const std::string_view bytes = got;
                    if (bytes.size() > into.size())
                        throw std::length_error("read gave more bytes than were asked for");
                    std::copy(bytes.begin(), bytes.end(), into.data());
                    return bytes.size();
                },
                std::move(seeking), std::move(sizing), name, callback);
        });
        return reader;
    }

    // How many entries the container holds; (path, is_dir, size, offset) for the one
    // at `index`, in container order, its path made now; and the index of the one at
    // `path`, or None.
    std::size_t count() const { return reader_->entryCount(); }
    std::tuple<py::bytes, bool, std::uint32_t, std::uint64_t> entry(std::size_t index) const
    {
        if (index >= reader_->entryCount())
            throw py::index_error("no entry " + std::to_string(index));
        const kelx::ArchiveEntry entry = reader_->entry(index);
        return {py::bytes(entry.path), entry.folder, entry.size, entry.dataOffset};
    }
    std::optional<std::size_t> indexOf(const std::string& path) const { return reader_->indexOf(path); }

    // Made in place, a step at a time.
    py::bytes read(const std::string& path) const
    {
        const std::size_t index = fileEntry(path);
        const std::size_t size = reader_->entry(index).size;
        py::bytes contents(nullptr, size);
        const std::span<std::uint8_t> into(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(contents.ptr())), size);
        if (readAt(index, 0, into) != into.size())
            fail(kelx::readFailed, path);
        return contents;
    }

    // Fills `into` from the contents of `path` at `position`; how many bytes came.
    std::size_t readInto(const std::string& path, std::uint64_t position, const py::buffer& into) const
    {
        const py::buffer_info info = into.request(true);
        return readAt(fileEntry(path), position,
                      {static_cast<std::uint8_t*>(info.ptr), static_cast<std::size_t>(info.size)});
    }

    void verify() const
    {
        unlocked([&] { reader_->verify(); });
    }

    // Extracts everything, or the entries named (and the folders leading to them).
    void extract(const std::string& folder, const std::optional<std::set<std::string, std::less<>>>& names,
                 const std::optional<py::function>& progress, unsigned threads) const
    {
        const kelx::ProgressCallback callback = progressOf(progress);
        unlocked([&] {
            if (!names)
                return reader_->extractAll(folder, callback, threads);
            const auto chosen = [&](std::string_view path, bool) { return names->count(path) != 0; };
            reader_->extract(folder, chosen, callback, threads);
        });
    }

    const kelx::ArchiveReader& reader() const { return *reader_; }

private:
    Reader() : reader_(std::make_shared<kelx::ArchiveReader>()) {}

    // Reads the contents of entry `index` from `position` into `into`, a step at a
    // time, heeding signals between steps; how many bytes came (fewer only at the end).
    std::size_t readAt(std::size_t index, std::uint64_t position, std::span<std::uint8_t> into) const
    {
        kelx::EntryStream stream = unlocked([&] { return reader_->openEntry(index); });
        stream.seek(position);
        std::size_t done = 0;
        while (done < into.size()) {
            const kelx::MutableBytes step(into.data() + done, std::min(readStep, into.size() - done));
            const std::size_t count = unlocked([&] { return stream.read(step); });
            done += count;
            if (count == 0)
                break;
            heedSignals();
        }
        return done;
    }

    // The index of the file entry at `path`.
    std::size_t fileEntry(const std::string& path) const
    {
        const std::optional<kelx::ArchiveEntry> entry = reader_->find(path);
        if (!entry || entry->folder)
            fail(kelx::readFailed, path);
        return entry->index;
    }

    std::shared_ptr<py::buffer_info> buffer_;  // released after the reader, declared first
    std::vector<py::object> calls_;            // what fromCalls reads through, the same
    std::shared_ptr<kelx::ArchiveReader> reader_;
};

class Writer {
public:
    // `exclusive`: the name is taken at once, and finish() replaces only what took it.
    Writer(const std::string& container, bool exclusive)
    {
        unlocked([&] { exclusive ? writer_.openNew(container) : writer_.open(container); });
    }
    // A writer whose container goes to `write` (a file object's), front to back, when
    // it is finished, with the GIL taken for each part.
    static std::unique_ptr<Writer> toSink(const py::function& write)
    {
        auto writer = std::unique_ptr<Writer>(new Writer);
        writer->sink_ = write;
        const py::handle writes = write;
        writer->writer_.openSink([writes](kelx::ConstBytes part) {
            py::gil_scoped_acquire held;
            writes(py::bytes(reinterpret_cast<const char*>(part.data()), part.size()));
        });
        return writer;
    }
    void addFolder(const std::string& path) { writer_.addFolder(path); }
    // Bytes handed over as a file in parts, so that they wait in the writer's scratch
    // file rather than in a copy in memory: 4 x 256 MiB given before close() would
    // otherwise hold 1 GiB until the container is written.
    void addBytes(const std::string& path, const py::buffer& data)
    {
        const py::buffer_info info = data.request();
        const std::span<const std::uint8_t> whole = bytesOf(info);
        const std::uint8_t* bytes = whole.data();
        const std::size_t size = whole.size();
        writer_.beginFile(path, size);
        try {
            unlocked([&] {
                for (std::size_t at = 0; at < size; at += std::min(readStep, size - at))
                    writer_.write(kelx::ConstBytes(bytes + at, std::min(readStep, size - at)));
            });
        } catch (...) {
            forgetFile(false);
            throw;
        }
        writer_.endFile();
    }
    void addFile(const std::string& path, const std::string& source) { writer_.addFileFrom(path, source); }
    // A file whose contents are entry `index` of `from`, read when the container is written.
    void addEntry(const std::string& path, const Reader& from, std::size_t index)
    {
        writer_.addEntryOf(path, from.reader(), index);
    }
    void addTree(const std::string& path, const std::string& source)
    {
        unlocked([&] { writer_.addTree(path, source); });
    }
    // A file of `size` bytes handed over a part at a time, kept in a scratch file.
    void beginFile(const std::string& path, std::uint64_t size) { writer_.beginFile(path, size); }
    void write(const py::buffer& data)
    {
        const py::buffer_info info = data.request();
        const std::span<const std::uint8_t> bytes = bytesOf(info);
        const kelx::ConstBytes part(bytes.data(), bytes.size());
        unlocked([&] { writer_.write(part); });
    }
    void endFile() { writer_.endFile(); }
    // Takes away the file being handed over, `whole` where all its bytes came: the
    // library refuses, and takes away, a file ended short and a part past its size.
    void forgetFile(bool whole)
    {
        static const std::uint8_t past = 0;
        static_cast<void>(whole ? writer_.write(std::nothrow, kelx::ConstBytes(&past, 1))
                                : writer_.endFile(std::nothrow));
    }
    void finish(const std::optional<py::function>& progress)
    {
        const kelx::ProgressCallback callback = progressOf(progress);
        unlocked([&] { writer_.finish(callback); });
    }

private:
    Writer() = default;

    py::object sink_;  // what toSink writes to, held as long as the writer
    kelx::ArchiveWriter writer_;
};

void pack(const std::string& folder, const std::string& container, const std::optional<py::function>& progress,
          unsigned threads)
{
    const kelx::ProgressCallback callback = progressOf(progress);
    unlocked([&] { kelx::createContainer(folder, container, callback, threads); });
}

// Extracts the container at `container` into `folder` in one pass, as kel-x x does.
void unpack(const std::string& container, const std::string& folder, const std::optional<py::function>& progress,
            unsigned threads)
{
    const kelx::ProgressCallback callback = progressOf(progress);
    unlocked([&] { kelx::extractContainer(container, folder, callback, true, threads); });
}

// A name as "kel-x l" lists it, so that the listing reads back to its bytes.
std::string listable(const std::string& name) { return kelx::listable(name); }

// The folder "kel-x x ARGUMENT" would extract into; a ReadError, as kel-x fails,
// where the argument names none.
py::bytes folderNamedBy(const std::string& argument)
{
    const std::string folder = kelx::folderNamedBy(argument);
    if (folder.empty())
        fail(kelx::readFailed, argument, kelx::argumentProblem(argument));
    return py::bytes(folder);
}

}  // namespace

PYBIND11_MODULE(_kelx, module)
{
    module.doc() = "The compiled half of kelx; use the kelx module itself.";
    py::register_exception_translator(&translate);
    module.attr("version") = kelx::libraryVersion();
    // The bytes every container begins with, the result codes and their messages, as
    // the library knows them.
    std::size_t magicSize = 0;
    const unsigned char* magic = kelx_container_magic(&magicSize);
    module.attr("magic") = py::bytes(reinterpret_cast<const char*>(magic), magicSize);
    for (const auto& [name, code] : {std::pair{"READ_FAILED", kelx::readFailed}, {"WRITE_FAILED", kelx::writeFailed},
                                     {"UNKNOWN_FORMAT", kelx::unknownFormat}, {"CORRUPTED", kelx::corrupted},
                                     {"FOLDER_FAILED", kelx::folderFailed}, {"BAD_NAME", kelx::badName},
                                     {"TOO_LARGE", kelx::tooLarge}, {"BAD_ARGUMENT", kelx::badArgument},
                                     {"INTERNAL", kelx::internalError}, {"OUT_OF_MEMORY", kelx::outOfMemory}})
        module.attr(name) = code;
    module.def("message", [](int code) { return kelx::messageFor(code); });
    module.def("pack", &pack, py::arg("folder"), py::arg("container"), py::arg("progress") = py::none(),
               py::arg("threads") = 0);
    module.def("listable", &listable);
    module.def("unpack", &unpack, py::arg("container"), py::arg("folder"), py::arg("progress") = py::none(),
               py::arg("threads") = 0);
    module.def("folder_named_by", &folderNamedBy);
    py::class_<Reader>(module, "Reader")
        .def_static("from_path", &Reader::fromPath)
        .def_static("from_buffer", &Reader::fromBuffer)
        .def_static("from_descriptor", &Reader::fromDescriptor)
        .def_static("from_calls", &Reader::fromCalls, py::arg("read"), py::arg("seek") = py::none(),
                    py::arg("size") = py::none(), py::arg("name"))
        .def("count", &Reader::count)
        .def("entry", &Reader::entry)
        .def("index_of", &Reader::indexOf)
        .def("read", &Reader::read)
        .def("read_into", &Reader::readInto)
        .def("verify", &Reader::verify)
        .def("extract", &Reader::extract, py::arg("folder"), py::arg("names") = py::none(),
             py::arg("progress") = py::none(), py::arg("threads") = 0);
    py::class_<Writer>(module, "Writer")
        .def(py::init<const std::string&, bool>(), py::arg("container"), py::arg("exclusive") = false)
        .def_static("to_sink", &Writer::toSink)
        .def("add_folder", &Writer::addFolder)
        .def("add_bytes", &Writer::addBytes)
        .def("add_file", &Writer::addFile)
        .def("add_entry", &Writer::addEntry)
        .def("add_tree", &Writer::addTree)
        .def("begin_file", &Writer::beginFile)
        .def("write", &Writer::write)
        .def("end_file", &Writer::endFile)
        .def("forget_file", &Writer::forgetFile)
        .def("finish", &Writer::finish, py::arg("progress") = py::none());
}
