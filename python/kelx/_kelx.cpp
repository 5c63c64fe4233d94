// The compiled half of the Python module: a thin layer over libkelx. Every call that
// touches the disk runs with the GIL released; a failure becomes the kelx.Error
// subclass for its code, made by the Python half.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <set>

#include "kelx/kelx.h"

namespace py = pybind11;

namespace {

[[noreturn]] void raise(const kelx::Outcome& outcome)
{
    const py::object make = py::module_::import("kelx").attr("_error_for");
    const py::object error =
        make(outcome.code, kelx::messageFor(outcome.code), outcome.path, outcome.systemMessage);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void check(const kelx::Outcome& outcome)
{
    if (!outcome)
        raise(outcome);
}

class Reader {
public:
    explicit Reader(const std::string& path)
    {
        kelx::Outcome outcome;
        {
            py::gil_scoped_release unlocked;
            outcome = reader_.open(path);
        }
        check(outcome);
    }
    explicit Reader(const py::bytes& bytes)
    {
        const std::string_view view = bytes;
        std::vector<std::uint8_t> copy(view.begin(), view.end());
        kelx::Outcome outcome;
        {
            py::gil_scoped_release unlocked;
            outcome = reader_.open(std::move(copy));
        }
        check(outcome);
    }

    // (path, is_dir, size, offset) for every entry, in container order.
    std::vector<std::tuple<std::string, bool, std::uint32_t, std::uint64_t>> entries() const
    {
        std::vector<std::tuple<std::string, bool, std::uint32_t, std::uint64_t>> all;
        all.reserve(reader_.entries().size());
        for (const kelx::ArchiveEntry& entry : reader_.entries())
            all.emplace_back(entry.path, entry.folder, entry.size, entry.dataOffset);
        return all;
    }

    py::bytes read(const std::string& path) const
    {
        const kelx::ArchiveEntry* entry = reader_.find(path);
        if (!entry || entry->folder)
            raise({kelx::readFailed, path, {}});
        std::vector<std::uint8_t> contents;
        kelx::Outcome outcome;
        {
            py::gil_scoped_release unlocked;
            outcome = reader_.read(*entry, contents);
        }
        check(outcome);
        return {reinterpret_cast<const char*>(contents.data()), contents.size()};
    }

    void verify() const
    {
        kelx::Outcome outcome;
        {
            py::gil_scoped_release unlocked;
            outcome = reader_.verify();
        }
        check(outcome);
    }

    // Extracts everything, or the entries named (and the folders leading to them).
    void extract(const std::string& folder, const std::optional<std::set<std::string, std::less<>>>& names) const
    {
        kelx::Outcome outcome;
        {
            py::gil_scoped_release unlocked;
            if (names) {
                const auto chosen = [&](std::string_view path, bool) { return names->count(path) != 0; };
                outcome = reader_.extract(folder, chosen);
            } else {
                outcome = reader_.extractAll(folder);
            }
        }
        check(outcome);
    }

private:
    kelx::ArchiveReader reader_;
};

class Writer {
public:
    explicit Writer(const std::string& container) { check(writer_.open(container)); }
    void addFolder(const std::string& path) { check(writer_.addFolder(path)); }
    void addBytes(const std::string& path, const py::bytes& data)
    {
        const std::string_view view = data;
        check(writer_.addFile(path, {reinterpret_cast<const std::uint8_t*>(view.data()), view.size()}));
    }
    void addFile(const std::string& path, const std::string& source) { check(writer_.addFileFrom(path, source)); }
    void finish()
    {
        kelx::Outcome outcome;
        {
            py::gil_scoped_release unlocked;
            outcome = writer_.finish();
        }
        check(outcome);
    }

private:
    kelx::ArchiveWriter writer_;
};

void pack(const std::string& folder, const std::string& container)
{
    kelx::Outcome outcome;
    {
        py::gil_scoped_release unlocked;
        outcome = kelx::createContainer(folder, container);
    }
    check(outcome);
}

}  // namespace

PYBIND11_MODULE(_kelx, module)
{
    module.doc() = "The compiled half of kelx; use the kelx module itself.";
    module.attr("version") = kelx::libraryVersion();
    module.def("pack", &pack, py::arg("folder"), py::arg("container"));
    py::class_<Reader>(module, "Reader")
        // Bytes first: pybind11 would also take them as a path.
        .def(py::init<const py::bytes&>())
        .def(py::init<const std::string&>())
        .def("entries", &Reader::entries)
        .def("read", &Reader::read)
        .def("verify", &Reader::verify)
        .def("extract", &Reader::extract, py::arg("folder"), py::arg("names") = py::none());
    py::class_<Writer>(module, "Writer")
        .def(py::init<const std::string&>())
        .def("add_folder", &Writer::addFolder)
        .def("add_bytes", &Writer::addBytes)
        .def("add_file", &Writer::addFile)
        .def("finish", &Writer::finish);
}
